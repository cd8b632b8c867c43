// Figures of the inventory reads against a simulated vCenter: SOAP round
// trips (as the simulator counts them), wall time and bytes received to list
// every machine with its state, to read the state of all of them as a batch,
// and to read one machine's configuration, disks and devices.
//
// The listings are shown beside a peer: a minimal SOAP client in this program
// (libcurl, one session) that asks the property collector for the very paths
// the rows are built from, in pages of the same size, and beside the same
// peer asking for whole "config" and "runtime" values, as the listings once
// did.
//
// Run: build/bin/inventory_bench [machines per host or cluster pool ...]
// (default 200 and 1000: one standalone host and four clusters, 1,000 and
// 5,000 machines).

#include "support/vcsim_process.h"
#include "support/websvcs_test_access.h"

#include "vmware/common/vm_listing_properties.h"
#include "vmware/common/vmware_tls_trust.h"
#include "vmware/common/websvcs_utils.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace
{
// Bytes the module's client received (HTTP headers and bodies), over every
// SOAP context it reads with.
size_t received_bytes = 0;
// Holds the receive callback that was in the SOAP context before counting_recv took its place.
// compare_listings sets it anew for each simulator, and it must be set before counting_recv is
// installed, because counting_recv calls through it without a check.
size_t (*raw_recv)(struct soap *, char *, size_t) = nullptr;

// Passes the read through unchanged and adds what came back. gSOAP's receive callback returns 0 at
// the end of the stream or on an error, so such a call adds nothing to the count.
size_t counting_recv(struct soap *soap, char *buffer, size_t length)
{
  size_t const got = raw_recv(soap, buffer, length);
  received_bytes += got;
  return got;
}

// The cost of one measured step and whether it succeeded. The fields are filled after the step has
// run, so a failed step still shows the calls and the time it used.
struct Figure
{
  int round_trips = 0;
  std::string by_method;
  double milliseconds = 0;
  size_t bytes = 0;
  bool ok = false;
};

// Zeroes the simulator's call counts and received_bytes, runs the step once, then reads both. The
// counters are shared by whatever runs in between, so a step must not call measure itself.
Figure measure(Vcsim_Process &sim, const std::function<bool()> &step)
{
  Figure figure;
  sim.reset_call_counts();
  received_bytes = 0;
  auto const start = std::chrono::steady_clock::now();
  figure.ok = step();
  // The clock stops before the simulator is asked for its counts, so that query is not part of the
  // time.
  auto const end = std::chrono::steady_clock::now();
  figure.bytes = received_bytes;
  figure.milliseconds = std::chrono::duration<double, std::milli>(end - start).count();
  for (const auto &count : sim.call_counts())
  {
    // The methods are summed into one number and also listed by name: counts of A 2 and B 3 give
    // round_trips 5 and by_method "A=2 B=3".
    figure.round_trips += count.second;
    figure.by_method += (figure.by_method.empty() ? "" : " ") + count.first + "=" + std::to_string(count.second);
  }
  return figure;
}

// Prints no bytes: main's own session has no counting callback installed, so only compare_listings
// has byte figures to show, through print_listing.
void print(const char *what, const Figure &figure, const std::string &result)
{
  std::printf("%-46s %s  %3d round trips  %9.1f ms  %s  [%s]\n", what, figure.ok ? "ok    " : "FAILED",
              figure.round_trips, figure.milliseconds, result.c_str(), figure.by_method.c_str());
}

// Bytes are divided by the rows answered, so listings can be compared across inventory sizes:
// 500,000 bytes for 1,000 machines print as 500 bytes/machine. With no machines the column shows 0
// instead of dividing by zero.
void print_listing(const char *what, const Figure &figure, size_t machines)
{
  std::printf("%-46s %s  %3d round trips  %9.1f ms  %10zu bytes  %7.0f bytes/machine\n", what,
              figure.ok ? "ok    " : "FAILED", figure.round_trips, figure.milliseconds, figure.bytes,
              machines > 0 ? static_cast<double>(figure.bytes) / machines : 0.0);
}

// The peer: a session of its own over libcurl, counting what it receives.
class Peer_Client
{
public:
  // Keeps a reference to the simulator and a bare pointer to the service content taken from the
  // module's session, so both must outlive the peer. The curl handle stores this object's address
  // for its callbacks, so the object must stay where it was made.
  Peer_Client(const Vcsim_Process &sim, ns1__ServiceContent *content) : sim_(sim), content_(content)
  {
    curl_ = curl_easy_init();
    // Setting this option turns on libcurl's cookie engine, so the session cookie that Login
    // answers with goes out with the later requests on this handle.
    curl_easy_setopt(curl_, CURLOPT_COOKIEFILE, "");
    // TLS verification stays on, with the simulator's own certificate as the accepted authority.
    curl_easy_setopt(curl_, CURLOPT_CAINFO, sim.cert_path().c_str());
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Peer_Client::collect);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Peer_Client::count_header);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, this);
  }
  ~Peer_Client() { curl_easy_cleanup(curl_); }

  // Must succeed before list is called: the answer's body is not used, but its cookie stays in the
  // handle and carries the session.
  bool login()
  {
    std::string answer;
    return call("<Login xmlns=\"urn:vim25\"><_this type=\"SessionManager\">" + content_->sessionManager->__item +
                  "</_this><userName>" + sim_.username() + "</userName><password>" + sim_.password() +
                  "</password></Login>",
                answer);
  }

  // Every machine's paths through a container view, in pages; the number
  // of objects answered goes into machines.
  bool list(const std::vector<std::string> &paths, size_t &machines)
  {
    // Making and destroying the view count as round trips beside the pages: 1,000 machines in two
    // full pages of 500 take four calls.
    std::string answer;
    if (!call("<CreateContainerView xmlns=\"urn:vim25\"><_this type=\"ViewManager\">" +
                content_->viewManager->__item + "</_this><container type=\"Folder\">" +
                content_->rootFolder->__item +
                "</container><type>VirtualMachine</type><recursive>true</recursive></CreateContainerView>",
              answer))
      return false;
    // The text of returnval is the new view's id. It is needed twice, as the start of the
    // traversal and to destroy the view at the end.
    std::string const view = element(answer, "returnval");
    std::string spec = "<specSet><propSet><type>VirtualMachine</type><all>false</all>";
    for (const std::string &path : paths)
      spec += "<pathSet>" + path + "</pathSet>";
    // The traversal starts at the view, whose skip of true keeps the view itself out of the
    // answer, and follows its "view" property to the machines, whose skip of false reports them.
    // The xsi:type is needed because selectSet is declared with the base type, which has no path.
    spec += "</propSet><objectSet><obj type=\"ContainerView\">" + view +
            "</obj><skip>true</skip><selectSet xsi:type=\"TraversalSpec\"><type>ContainerView</type><path>view</path>"
            "<skip>false</skip></selectSet></objectSet></specSet>";
    std::string const collector = "<_this type=\"PropertyCollector\">" + content_->propertyCollector->__item + "</_this>";
    // Callers reuse one variable over several listings, so the count starts again here before the
    // pages add to it.
    machines = 0;
    if (!call("<RetrievePropertiesEx xmlns=\"urn:vim25\">" + collector + spec +
                "<options><maxObjects>500</maxObjects></options></RetrievePropertiesEx>",
              answer))
      return false;
    // Each machine comes back in an objects element of its own, so counting the start tags counts
    // the machines of the page.
    machines += count(answer, "<objects>");
    // A page that is not the last carries a token for the next one. The token is read again from
    // each new answer, and element's empty string for a missing token ends the loop.
    for (std::string token = element(answer, "token"); !token.empty(); token = element(answer, "token"))
    {
      if (!call("<ContinueRetrievePropertiesEx xmlns=\"urn:vim25\">" + collector + "<token>" + token +
                  "</token></ContinueRetrievePropertiesEx>",
                answer))
        return false;
      machines += count(answer, "<objects>");
    }
    return call("<DestroyView xmlns=\"urn:vim25\"><_this type=\"ContainerView\">" + view + "</_this></DestroyView>",
                answer);
  }

  // Header and body bytes added by the two callbacks. measure_peer sets it to zero before a
  // listing, so the login is not in any figure.
  size_t received = 0;

private:
  // Wraps the operation in a SOAP envelope, posts it and hands the body back in answer. A SOAP
  // fault comes with HTTP status 500, so it is reported as a failure along with transport errors.
  bool call(const std::string &operation, std::string &answer)
  {
    std::string const envelope = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                                 "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                                 "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body>" +
                                 operation + "</soapenv:Body></soapenv:Envelope>";
    struct curl_slist *headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: text/xml; charset=utf-8");
    headers = curl_slist_append(headers, "SOAPAction: \"urn:vim25/6.5\"");
    // collect appends, so what the previous call left here has to go first.
    body_.clear();
    curl_easy_setopt(curl_, CURLOPT_URL, sim_.url().c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps only the pointer to this text, so envelope must live until curl_easy_perform
    // returns. Setting it also makes the request a POST.
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, envelope.c_str());
    CURLcode const code = curl_easy_perform(curl_);
    // Stays 0 when no HTTP response arrived, which tells a connection failure from a server's
    // refusal in the message below.
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    // The list may be freed only after the transfer, since libcurl uses it without copying it. The
    // next call sets a new list before it performs.
    curl_slist_free_all(headers);
    answer.swap(body_);
    if (code != CURLE_OK || status != 200)
      std::fprintf(stderr, "peer: %s: HTTP %ld: %s\n", curl_easy_strerror(code), status, answer.substr(0, 1200).c_str());
    return code == CURLE_OK && status == 200;
  }

  // libcurl may deliver one body in several pieces, hence the append. Returning any number other
  // than the bytes passed in would abort the transfer.
  static size_t collect(char *data, size_t size, size_t count, void *self)
  {
    Peer_Client *peer = static_cast<Peer_Client *>(self);
    peer->body_.append(data, size * count);
    peer->received += size * count;
    return size * count;
  }

  // Headers are counted but not stored, so the peer's bytes cover headers and bodies like those of
  // the module's client.
  static size_t count_header(char *, size_t size, size_t count, void *self)
  {
    static_cast<Peer_Client *>(self)->received += size * count;
    return size * count;
  }

  // Returns the text of the first element of that name. A missing, unclosed or empty element all
  // give an empty string. For example, returnval in <returnval
  // type="ContainerView">v-1</returnval> gives "v-1".
  static std::string element(const std::string &answer, const std::string &name)
  {
    // The element may carry attributes (a reference names its type).
    size_t open = std::string::npos;
    for (size_t at = answer.find("<" + name); at != std::string::npos; at = answer.find("<" + name, at + 1))
    {
      // The character after the name rejects longer names: a search for token passes over <tokens>
      // because an "s" follows. A match at the very end of the text yields a null character
      // instead of an index out of range.
      char const next = at + name.size() + 1 < answer.size() ? answer[at + name.size() + 1] : '\0';
      if (next == '>' || next == ' ')
      {
        open = answer.find('>', at);
        break;
      }
    }
    if (open == std::string::npos)
      return std::string();
    ++open;
    size_t const close = answer.find("</" + name + ">", open);
    return close == std::string::npos ? std::string() : answer.substr(open, close - open);
  }

  // Counts matches that do not overlap, since each search resumes after the whole needle.
  static size_t count(const std::string &text, const std::string &needle)
  {
    size_t found = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
      ++found;
    return found;
  }

  const Vcsim_Process &sim_;
  ns1__ServiceContent *content_;
  CURL *curl_ = nullptr;
  std::string body_;
};

// The counterpart of measure for the peer: the bytes come from the peer's own counter, and
// by_method stays empty because print_listing does not show it.
Figure measure_peer(Vcsim_Process &sim, Peer_Client &peer, const std::vector<std::string> &paths, size_t &machines)
{
  Figure figure;
  sim.reset_call_counts();
  peer.received = 0;
  auto const start = std::chrono::steady_clock::now();
  figure.ok = peer.list(paths, machines);
  auto const end = std::chrono::steady_clock::now();
  figure.bytes = peer.received;
  figure.milliseconds = std::chrono::duration<double, std::milli>(end - start).count();
  for (const auto &count : sim.call_counts())
    figure.round_trips += count.second;
  return figure;
}

// The listings of one inventory size beside the peer.
bool compare_listings(int per_container)
{
  Vcsim_Options options;
  options.clusters = 4;
  options.standalone_hosts = 1;
  options.machines = per_container;
  Vcsim_Process sim(options);
  std::printf("\n== Listings: a simulated vCenter of 1 standalone host and 4 clusters, %d machines each ...\n",
              per_container);
  if (!sim.start())
  {
    std::fprintf(stderr, "cannot start the simulator: %s\n", sim.last_error().c_str());
    return false;
  }
  // The thumbprint is registered for this host and port before the client below connects to it.
  VMware_TLS_Trust::instance()->expect_thumbprint(sim.host(), sim.port(), sim.thumbprint());
  WebService_Util ws(VMware_Login(sim.host().c_str(), static_cast<uint16_t>(sim.port()), sim.username().c_str(),
                                  sim.password().c_str(), true, 6));
  if (!ws.login_status())
    return false;
  struct soap *soap = WebService_Util_Test_Access::soap(ws);
  // The original callback is saved before it is replaced. Both happen after the login, so the byte
  // counts hold listings only.
  raw_recv = soap->frecv;
  soap->frecv = &counting_recv;

  json_spirit::Array vms;
  // Must run first: its rows supply the moids for get_vms_info below.
  Figure list = measure(sim, [&] { return ws.get_vms("", "", vms, nullptr); });
  size_t const machines = vms.size();
  print_listing("get_vms", list, machines);
  json_spirit::Array details;
  Figure const with_details = measure(sim, [&] { return ws.get_vms_with_details("", "", details, nullptr); });
  print_listing("get_vms_with_details", with_details, details.size());
  json_spirit::Array refs;
  for (const json_spirit::Value &row : vms)
    refs.push_back(json_spirit::Object{{"moid", row.get_obj().at("moid")}, {"type", json_spirit::Value("VirtualMachine")}});
  json_spirit::Array info;
  Figure const by_moid = measure(sim, [&] { return ws.get_vms_info(refs, info); });
  print_listing("get_vms_info (by moid)", by_moid, info.size());

  // The peer borrows the manager ids the module's session has already read, so it makes no call of
  // its own to find them, but it logs in to a separate session.
  Peer_Client peer(sim, WebService_Util_Test_Access::service_content(ws));
  if (!peer.login())
    return false;
  using P = VM_Listing_Properties;
  size_t peer_machines = 0;
  // These paths leave out the name, which makes this the match for get_vms_info. It is printed
  // further down, beside the other peer rows.
  Figure const same =
    measure_peer(sim, peer, P::join({&P::config_paths(), &P::runtime_paths()}), peer_machines);
  // The peer's view also names the machine: the same paths as get_vms.
  std::vector<std::string> named = P::join({&P::config_paths(), &P::runtime_paths()});
  named.insert(named.begin(), "name");
  Figure const peer_listing = measure_peer(sim, peer, named, peer_machines);
  print_listing("peer: the same paths as get_vms", peer_listing, peer_machines);
  std::vector<std::string> detailed = P::join(
    {&P::config_paths(), &P::runtime_paths(), &P::guest_paths(), &P::storage_paths()});
  detailed.insert(detailed.begin(), "name");
  print_listing("peer: the same paths as get_vms_with_details", measure_peer(sim, peer, detailed, peer_machines),
                peer_machines);
  print_listing("peer: the paths of get_vms_info", same, peer_machines);
  print_listing("peer: whole name, config, runtime (as before)",
                measure_peer(sim, peer, {"name", "config", "runtime"}, peer_machines), peer_machines);
  // A ratio of 1.00 means equal traffic; 3,000,000 bytes against the peer's 2,000,000 print 1.50.
  // The check avoids a division by zero when the peer received nothing.
  if (peer_listing.bytes > 0)
    std::printf("get_vms / peer: %.2f\n", static_cast<double>(list.bytes) / peer_listing.bytes);
  soap->frecv = raw_recv;
  // Only get_vms decides the result here; another listing that fails is marked FAILED in its own
  // row and the comparison goes on.
  return list.ok;
}
}

int main(int argc, char **argv)
{
  std::vector<int> sizes;
  // Arguments that are not positive numbers are dropped: "0 abc 300" leaves 300 alone. If nothing
  // is left, the default sizes below apply.
  for (int i = 1; i < argc; ++i)
    if (std::atoi(argv[i]) > 0)
      sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty())
    sizes = {200, 1000};
  // Done once, before the first Peer_Client makes its handle.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  for (int size : sizes)
    if (!compare_listings(size))
      return 1;

  // The single reads use the first size only, on a simulator of their own, so the session starts
  // with a login that can be measured.
  int const per_container = sizes.front();
  std::printf("\n== One machine's reads\n");
  Vcsim_Options options;
  options.clusters = 4;
  options.standalone_hosts = 1;
  options.machines = per_container > 0 ? per_container : 200;
  Vcsim_Process sim(options);
  std::printf("Starting a simulated vCenter: 1 standalone host and 4 clusters, %d machines each ...\n",
              options.machines);
  if (!sim.start())
  {
    std::fprintf(stderr, "cannot start the simulator: %s\n", sim.last_error().c_str());
    return 1;
  }
  VMware_TLS_Trust::instance()->expect_thumbprint(sim.host(), sim.port(), sim.thumbprint());

  std::unique_ptr<WebService_Util> ws;
  // The client is built inside the step so that the round trips of its login are counted. The
  // pointer lets it live on for the reads that follow.
  Figure login = measure(sim, [&] {
    ws.reset(new WebService_Util(VMware_Login(sim.host().c_str(), static_cast<uint16_t>(sim.port()),
                                              sim.username().c_str(), sim.password().c_str(), true, 6)));
    return ws->login_status();
  });
  print("log in", login, "");
  if (!login.ok)
    return 1;

  // Every machine with its state, as the management interface lists them.
  json_spirit::Array vms;
  Figure list = measure(sim, [&] { return ws->get_vms("", "", vms, nullptr); });
  std::map<std::string, int> states;
  for (const json_spirit::Value &row : vms)
  {
    const std::string *state = json_spirit::object_get_str(row.get_obj(), "state");
    // A row without a state is counted under "?". Three rows of state A and one without give the
    // summary "4 machines: ? 1 A 3", in the map's key order.
    ++states[state != nullptr ? *state : "?"];
  }
  std::string summary = std::to_string(vms.size()) + " machines:";
  for (const auto &state : states)
    summary += " " + state.first + " " + std::to_string(state.second);
  print("list all machines with their state", list, summary);

  json_spirit::Array details;
  Figure detailed = measure(sim, [&] { return ws->get_vms_with_details("", "", details, nullptr); });
  print("list all machines with guest and storage", detailed, std::to_string(details.size()) + " machines");

  // The same machines by moid, as a batch of the backup job.
  json_spirit::Array refs;
  for (const json_spirit::Value &row : vms)
    refs.push_back(json_spirit::Object{{"moid", row.get_obj().at("moid")}, {"type", json_spirit::Value("VirtualMachine")}});
  json_spirit::Array info;
  Figure batch = measure(sim, [&] { return ws->get_vms_info(refs, info); });
  print("state, size and uuids of all by moid", batch, std::to_string(info.size()) + " rows");

  json_spirit::Array tree;
  Figure step = measure(sim, [&] { return ws->get_children("", "", tree, VIEW_HOSTS, EXCLUDE_STANDALONE_HOST); });
  print("one inventory step (root)", step, std::to_string(tree.size()) + " rows");

  // The reads below need a machine to work on, so an empty listing ends the run as a failure.
  if (vms.empty())
    return 1;
  // A reference into vms, so vms must not change while last is in use.
  const json_spirit::Object &last = vms.back().get_obj();
  std::string const uuid = last.at("instance_uuid").get_str();
  std::printf("\nOne machine: %s (%s)\n", last.at("name").get_str().c_str(), uuid.c_str());

  ns1__ManagedObjectReference *moref = nullptr;
  print("find by instance uuid", measure(sim, [&] { return ws->get_vm_moref(uuid.c_str(), moref); }), "");
  // The same lookup is given the BIOS uuid in place of the instance uuid, so the two rows show the
  // cost of each.
  std::string const bios = last.at("uuid").get_str();
  print("find by BIOS uuid", measure(sim, [&] { return ws->get_vm_moref(bios.c_str(), moref); }), "");

  // Each figure is taken before its result is printed.
  VM_Info vm_info;
  // Measured in a statement of its own because C++ leaves the order of a call's arguments open:
  // inside the print call, the result text could be built from vm_info before it was filled.
  Figure figure = measure(sim, [&] { return ws->get_vm_info(uuid.c_str(), vm_info); });
  print("configuration (get_vm_info)", figure,
        std::to_string(vm_info.cpu_num) + " CPUs, " + std::to_string(vm_info.memory_size) + " MB");
  std::vector<VM_Disk_Info> disks;
  figure = measure(sim, [&] { return ws->get_disk_info(uuid.c_str(), 0, disks); });
  print("disks (get_disk_info)", figure, std::to_string(disks.size()) + " disks");
  std::vector<VM_Device> devices;
  figure = measure(sim, [&] { return ws->get_all_devices(uuid.c_str(), devices); });
  print("devices (get_all_devices)", figure, std::to_string(devices.size()) + " devices");
  std::vector<VM_Controller> controllers;
  figure = measure(sim, [&] { return ws->get_controllers(uuid.c_str(), controllers); });
  print("controllers (get_controllers)", figure, std::to_string(controllers.size()) + " controllers");
  std::vector<VM_Network> networks;
  figure = measure(sim, [&] { return ws->get_network_adapters(uuid.c_str(), networks); });
  print("network adapters (get_network_adapters)", figure, std::to_string(networks.size()) + " adapters");
  std::vector<VM_CDROM> cdroms;
  figure = measure(sim, [&] { return ws->get_cdrom_info(uuid.c_str(), cdroms); });
  print("CD-ROMs (get_cdrom_info)", figure, std::to_string(cdroms.size()) + " CD-ROMs");

  // All of it together, as a restore reads one machine.
  figure = measure(sim, [&] {
    VM_Info i;
    std::vector<VM_Disk_Info> d;
    std::vector<VM_Device> v;
    std::vector<VM_Controller> c;
    std::vector<VM_Network> n;
    std::vector<VM_CDROM> r;
    // The reads stop at the first that fails, so a row marked FAILED covers only the calls made up
    // to there.
    return ws->get_vm_info(uuid.c_str(), i) && ws->get_disk_info(uuid.c_str(), 0, d) &&
           ws->get_all_devices(uuid.c_str(), v) && ws->get_controllers(uuid.c_str(), c) &&
           ws->get_network_adapters(uuid.c_str(), n) && ws->get_cdrom_info(uuid.c_str(), r);
  });
  print("configuration, disks and devices together", figure, "");
  return 0;
}
