// The simulator launcher and the simulator's test controls, spoken to with
// hand-written SOAP envelopes over libcurl (its cookie engine keeps the
// session, as the module's SOAP runtime does).

#include "support/vcsim_process.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <cstdio>
#include <regex>
#include <string>

namespace
{

// Keeps the transport result apart from the HTTP one: code tells whether curl completed the
// exchange, and status stays 0 when no response arrived. A SOAP fault is a completed exchange with
// status 500 and its text in body.
struct Soap_Answer
{
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

// Write callback for libcurl, which may call it several times for one response, hence the append.
// The data has no terminating zero, so the length comes from size * count; returning any other
// number makes curl abort the transfer.
size_t append_to_string(char *data, size_t size, size_t count, void *user)
{
  static_cast<std::string *>(user)->append(data, size * count);
  return size * count;
}

// One client session: a curl handle whose cookies live as long as it does.
class Soap_Client
{
public:
  // The address and certificate path are copied here, so a client that outlives a restart goes on
  // using the old ones and depends on the port staying the same.
  explicit Soap_Client(const Vcsim_Process &sim) : url_(sim.url()), cert_(sim.cert_path())
  {
    curl_ = curl_easy_init();
    curl_easy_setopt(curl_, CURLOPT_COOKIEFILE, ""); // in-memory cookie engine
  }
  ~Soap_Client() { curl_easy_cleanup(curl_); }
  // A copy would clean up the same curl handle a second time.
  Soap_Client(const Soap_Client &) = delete;
  Soap_Client &operator=(const Soap_Client &) = delete;

  // Puts the operation into a SOAP envelope, posts it and returns whatever came back without
  // judging it. The operation must be well-formed XML using the "urn" prefix that the envelope
  // declares. Since the handle is reused, the session cookie from a login goes out with later
  // calls.
  Soap_Answer call(const std::string &operation)
  {
    std::string envelope =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\""
        " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:urn=\"urn:vim25\">"
        "<soapenv:Body>" +
        operation + "</soapenv:Body></soapenv:Envelope>";
    Soap_Answer answer;
    struct curl_slist *headers = curl_slist_append(nullptr, "Content-Type: text/xml; charset=utf-8");
    headers = curl_slist_append(headers, "SOAPAction: urn:vim25/6.5");
    curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    // curl keeps only the pointer, so the envelope has to live until the transfer is done.
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, envelope.c_str());
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, append_to_string);
    // The header list, the post data and this buffer last for one call only, which is why each
    // call sets them again before it performs.
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &answer.body);
    // Stops libcurl from using signals for its timeouts, which don't mix well with threads.
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 60L);
    // The path is empty for a simulator that serves plain HTTP, and then the TLS options are left
    // alone.
    if (!cert_.empty())
    {
      // Trust exactly the simulator's certificate, with the usual checks on.
      curl_easy_setopt(curl_, CURLOPT_CAINFO, cert_.c_str());
      curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
      // The value 2 requires the certificate to match the host in the URL, so it has to cover
      // 127.0.0.1.
      curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
    }
    answer.code = curl_easy_perform(curl_);
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &answer.status);
    // Freed only after the transfer, because curl reads the list while it performs.
    curl_slist_free_all(headers);
    return answer;
  }

  // Works without a session, so it comes first: its answer holds the ids that login and
  // create_vm_view need.
  Soap_Answer retrieve_service_content()
  {
    return call("<urn:RetrieveServiceContent><urn:_this type=\"ServiceInstance\">ServiceInstance</urn:_this>"
                "</urn:RetrieveServiceContent>");
  }

  // The values go into the XML unescaped, so they must not contain characters such as & or <.
  Soap_Answer login(const std::string &session_manager, const std::string &user, const std::string &password)
  {
    return call("<urn:Login><urn:_this type=\"SessionManager\">" + session_manager + "</urn:_this><urn:userName>" +
                user + "</urn:userName><urn:password>" + password + "</urn:password></urn:Login>");
  }

  // A call that the simulator refuses without a session.
  Soap_Answer create_vm_view(const std::string &root_folder)
  {
    // The view also covers machines in nested folders; its id comes back in "returnval".
    return call("<urn:CreateContainerView><urn:_this type=\"ViewManager\">ViewManager</urn:_this>"
                "<urn:container type=\"Folder\">" +
                root_folder + "</urn:container><urn:type>VirtualMachine</urn:type><urn:recursive>true</urn:recursive>"
                              "</urn:CreateContainerView>");
  }

private:
  CURL *curl_;
  std::string url_;
  std::string cert_;
};

// The text of the first element with this name, "" when absent.
std::string element(const std::string &xml, const std::string &name)
{
  std::smatch match;
  // Attributes are allowed, and the word boundary keeps "name" from matching <names>. Only plain
  // text is captured, so an element with children doesn't match: <apiType>HostAgent</apiType>
  // gives "HostAgent". An element without text gives the same result as a missing one.
  if (std::regex_search(xml, match, std::regex("<" + name + "\\b[^>]*>([^<]*)</" + name + ">")))
    return match[1];
  return std::string();
}

std::vector<std::string> elements(const std::string &xml, const std::string &name)
{
  std::vector<std::string> found;
  // A named variable because the iterators keep a pointer to the pattern, so a temporary would not
  // do.
  std::regex pattern("<" + name + "\\b[^>]*>([^<]*)</" + name + ">");
  // Matches come in document order, which counts when the list is compared with an expected one.
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), pattern); it != std::sregex_iterator(); ++it)
    found.push_back((*it)[1]);
  return found;
}

// Asks for the fault twice, as the element in the detail and as its type: for "InvalidLogin" the
// body needs both <InvalidLoginFault and xsi:type="InvalidLogin". A 500 with some other fault
// doesn't pass.
bool is_fault(const Soap_Answer &answer, const std::string &fault_type)
{
  return answer.code == CURLE_OK && answer.status == 500 &&
         answer.body.find("<" + fault_type + "Fault") != std::string::npos &&
         answer.body.find("xsi:type=\"" + fault_type + "\"") != std::string::npos;
}

bool is_answer(const Soap_Answer &answer, const std::string &response)
{
  // The tag is searched without its closing bracket, so attributes on the response element don't
  // matter.
  return answer.code == CURLE_OK && answer.status == 200 && answer.body.find("<" + response) != std::string::npos;
}

// Logs in as the simulator's own user and returns the root folder.
std::string log_in(Soap_Client &client, const Vcsim_Process &sim)
{
  Soap_Answer content = client.retrieve_service_content();
  // The EXPECT form is needed because ASSERT can't be used in a function that returns a value.
  // After a failure the steps go on, and the folder returned may be empty.
  EXPECT_TRUE(is_answer(content, "RetrieveServiceContentResponse")) << content.body;
  Soap_Answer login = client.login(element(content.body, "sessionManager"), sim.username(), sim.password());
  EXPECT_TRUE(is_answer(login, "LoginResponse")) << login.body;
  return element(content.body, "rootFolder");
}

// Formats the SHA-1 digest of the certificate as uppercase hex pairs joined by colons, so bytes 10
// and 255 read "0A:FF". A failure is returned as text, so that the comparison in the test fails
// and shows the reason.
std::string sha1_thumbprint_of(const std::string &pem_path)
{
  FILE *file = fopen(pem_path.c_str(), "r");
  if (file == nullptr)
    return "cannot open " + pem_path;
  X509 *cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
  // Closed before the result is looked at, so the file is released on both paths.
  fclose(file);
  if (cert == nullptr)
    return "no certificate in " + pem_path;
  // Room for the longest digest OpenSSL produces; SHA-1 fills 20 bytes and length says so.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(cert, EVP_sha1(), digest, &length);
  X509_free(cert);
  std::string text;
  // Holds a colon, two digits and the terminating zero.
  char pair[4];
  for (unsigned int i = 0; i < length; ++i)
  {
    // The first pair gets no colon, so 20 bytes give 20 pairs and 19 colons, 59 characters in all.
    snprintf(pair, sizeof pair, i ? ":%02X" : "%02X", digest[i]);
    text += pair;
  }
  return text;
}

bool is_directory(const std::string &path)
{
  struct stat info;
  // The mode is read only after stat has succeeded, since info is not filled otherwise.
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace

TEST(Vcsim_Launcher, vcenter_serves_tls_with_the_certificate_it_announces)
{
  Vcsim_Process &sim = Vcsim_Process::shared_vcenter();
  ASSERT_TRUE(sim.running()) << sim.last_error();

  EXPECT_EQ("127.0.0.1", sim.host());
  EXPECT_GT(sim.port(), 0);
  EXPECT_EQ("https://127.0.0.1:" + std::to_string(sim.port()) + "/sdk", sim.url());
  // Nineteen pairs with a colon and one without make up the 20 bytes of a SHA-1 digest.
  EXPECT_TRUE(std::regex_match(sim.thumbprint(), std::regex("([0-9A-F]{2}:){19}[0-9A-F]{2}"))) << sim.thumbprint();
  // Compares the announced value with one computed here from the certificate file itself.
  EXPECT_EQ(sha1_thumbprint_of(sim.cert_path()), sim.thumbprint());
  // Has to stop the test when it fails, because front() below needs at least one entry.
  ASSERT_FALSE(sim.datastores().empty());
  for (const Vcsim_Process::Datastore &ds : sim.datastores())
    EXPECT_TRUE(is_directory(ds.dir)) << ds.name << " " << ds.dir;
  EXPECT_EQ(sim.datastores().front().dir, sim.datastore_dir(sim.datastores().front().name));

  // The client verifies the chain and the host name against that certificate.
  Soap_Client client(sim);
  Soap_Answer content = client.retrieve_service_content();
  ASSERT_TRUE(is_answer(content, "RetrieveServiceContentResponse")) << content.code << " " << content.body;
  EXPECT_EQ("VirtualCenter", element(content.body, "apiType"));
}

TEST(Vcsim_Launcher, esx_serves_plain_http)
{
  Vcsim_Process &sim = Vcsim_Process::shared_esx();
  ASSERT_TRUE(sim.running()) << sim.last_error();

  EXPECT_EQ("http://127.0.0.1:" + std::to_string(sim.port()) + "/sdk", sim.url());
  // Without TLS there is no certificate to announce; the empty path also makes Soap_Client skip
  // its certificate options.
  EXPECT_TRUE(sim.thumbprint().empty());
  EXPECT_TRUE(sim.cert_path().empty());
  Soap_Client client(sim);
  Soap_Answer content = client.retrieve_service_content();
  ASSERT_TRUE(is_answer(content, "RetrieveServiceContentResponse")) << content.body;
  EXPECT_EQ("HostAgent", element(content.body, "apiType"));
}

// One login attempt: which simulator it goes to, and whether each credential is sent as configured
// or altered. The name becomes part of the test's name.
struct Login_Case
{
  const char *name;
  bool esx;
  bool right_user;
  bool right_password;
};

class Vcsim_Login : public ::testing::TestWithParam<Login_Case>
{
};

TEST_P(Vcsim_Login, accepts_only_the_configured_credentials)
{
  const Login_Case &c = GetParam();
  Vcsim_Process &sim = c.esx ? Vcsim_Process::shared_esx() : Vcsim_Process::shared_vcenter();
  ASSERT_TRUE(sim.running()) << sim.last_error();

  Soap_Client client(sim);
  Soap_Answer content = client.retrieve_service_content();
  // The wrong values are built from the right ones by adding text, so they differ whatever is
  // configured.
  std::string user = c.right_user ? sim.username() : sim.username() + "x";
  std::string password = c.right_password ? sim.password() : "wrong-" + sim.password();
  Soap_Answer login = client.login(element(content.body, "sessionManager"), user, password);

  if (c.right_user && c.right_password)
  {
    EXPECT_TRUE(is_answer(login, "LoginResponse")) << login.body;
    EXPECT_EQ(user, element(login.body, "userName"));
  }
  else
  {
    EXPECT_TRUE(is_fault(login, "InvalidLogin")) << login.body;
  }
}

// The names must be unique and made of letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Credentials, Vcsim_Login,
                         ::testing::Values(Login_Case{"vcenter_right", false, true, true},
                                           Login_Case{"vcenter_wrong_password", false, true, false},
                                           Login_Case{"vcenter_wrong_user", false, false, true},
                                           Login_Case{"esx_right", true, true, true},
                                           Login_Case{"esx_wrong_password", true, true, false}),
                         [](const ::testing::TestParamInfo<Login_Case> &info) { return info.param.name; });

TEST(Vcsim_Launcher, tagging_sessions_take_only_the_configured_credentials)
{
  Vcsim_Process &sim = Vcsim_Process::shared_vcenter();
  ASSERT_TRUE(sim.running()) << sim.last_error();
  // Returns the HTTP status of one attempt. Each attempt has a handle of its own without cookies,
  // so the successful login can't help the one that follows.
  auto create_session = [&](const std::string &password) {
    CURL *curl = curl_easy_init();
    std::string url = "https://127.0.0.1:" + std::to_string(sim.port()) + "/rest/com/vmware/cis/session";
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Setting post data is what turns the request into a POST.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    // curl copies string options such as these, so they need not outlive the statement.
    curl_easy_setopt(curl, CURLOPT_USERNAME, sim.username().c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, password.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, sim.cert_path().c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_to_string);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Stays 0 when the transfer itself fails, which matches neither of the expected statuses.
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK)
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    return status;
  };
  EXPECT_EQ(200, create_session(sim.password()));
  EXPECT_EQ(401, create_session("wrong-" + sim.password()));
}

TEST(Vcsim_Launcher, dropped_sessions_meet_not_authenticated_until_the_next_login)
{
  Vcsim_Process &sim = Vcsim_Process::shared_vcenter();
  ASSERT_TRUE(sim.running()) << sim.last_error();
  Soap_Client client(sim);
  std::string root = log_in(client, sim);
  ASSERT_TRUE(is_answer(client.create_vm_view(root), "CreateContainerViewResponse"));
  // The simulator is shared and the calls above have been counted already; from here on the totals
  // cover only the steps below.
  ASSERT_TRUE(sim.reset_call_counts()) << sim.last_error();

  // At least one rather than exactly one, because clients of other tests may have left sessions on
  // the shared simulator.
  EXPECT_GE(sim.drop_sessions(), 1) << sim.last_error();
  EXPECT_EQ(0, sim.session_count());

  // The client still sends its cookie, but the session behind it is gone.
  Soap_Answer refused = client.create_vm_view(root);
  EXPECT_TRUE(is_fault(refused, "NotAuthenticated")) << refused.body;
  // vCenter's fault text does not name the fault; only the detail does.
  EXPECT_EQ("", element(refused.body, "faultstring"));

  Soap_Answer content = client.retrieve_service_content();
  Soap_Answer login = client.login(element(content.body, "sessionManager"), sim.username(), sim.password());
  EXPECT_TRUE(is_answer(login, "LoginResponse")) << login.body;
  // The folder id from before the drop is still good, since only the sessions were lost.
  EXPECT_TRUE(is_answer(client.create_vm_view(root), "CreateContainerViewResponse"));

  std::map<std::string, int> calls = sim.call_counts();
  EXPECT_EQ(1, calls["Login"]);
  // The refused call counts as well: one refused and one accepted make 2.
  EXPECT_EQ(2, calls["CreateContainerView"]);
  EXPECT_EQ(1, calls["RetrieveServiceContent"]);
  std::map<std::string, int> faults = sim.fault_counts();
  EXPECT_EQ(1, faults["CreateContainerView"]);
  // Looks for the key instead of reading a value, since an operation without faults has no entry.
  EXPECT_EQ(0, faults.count("Login"));
}

TEST(Vcsim_Launcher, find_all_by_uuid_finds_machines_by_bios_and_instance_uuid)
{
  Vcsim_Process &sim = Vcsim_Process::shared_vcenter();
  ASSERT_TRUE(sim.running()) << sim.last_error();
  Soap_Client client(sim);
  std::string root = log_in(client, sim);
  std::string view = element(client.create_vm_view(root).body, "returnval");
  ASSERT_FALSE(view.empty());
  // Starts at the view, leaves the view itself out by skip, and follows its "view" property to
  // each machine, asking for the two uuids of each.
  Soap_Answer props = client.call(
      "<urn:RetrieveProperties><urn:_this type=\"PropertyCollector\">propertyCollector</urn:_this><urn:specSet>"
      "<urn:propSet><urn:type>VirtualMachine</urn:type><urn:pathSet>config.instanceUuid</urn:pathSet>"
      "<urn:pathSet>config.uuid</urn:pathSet></urn:propSet>"
      "<urn:objectSet><urn:obj type=\"ContainerView\">" +
      view +
      "</urn:obj><urn:skip>true</urn:skip><urn:selectSet xsi:type=\"urn:TraversalSpec\"><urn:name>v</urn:name>"
      "<urn:type>ContainerView</urn:type><urn:path>view</urn:path><urn:skip>false</urn:skip></urn:selectSet>"
      "</urn:objectSet></urn:specSet></urn:RetrieveProperties>");
  struct Machine
  {
    std::string moid, uuid, instance_uuid;
  };
  std::vector<Machine> vms;
  // The lazy group ends at the first closing tag; a greedy one would swallow all the machines in a
  // single match. The dot doesn't match line breaks, so each result has to be on one line.
  std::regex object("<returnval><obj type=\"VirtualMachine\">([^<]*)</obj>(.*?)</returnval>");
  std::regex property("<name>([^<]*)</name><val[^>]*>([^<]*)</val>");
  for (auto o = std::sregex_iterator(props.body.begin(), props.body.end(), object); o != std::sregex_iterator(); ++o)
  {
    Machine vm{(*o)[1], "", ""};
    // Copied into a variable because the iterators below point into the string they search.
    std::string set = (*o)[2];
    // Only two paths were requested, so whatever isn't config.uuid is the instance uuid.
    for (auto p = std::sregex_iterator(set.begin(), set.end(), property); p != std::sregex_iterator(); ++p)
      ((*p)[1] == "config.uuid" ? vm.uuid : vm.instance_uuid) = (*p)[2];
    vms.push_back(vm);
  }
  ASSERT_GE(vms.size(), 2u) << props.body;
  // The BIOS uuid of the second machine isn't checked because no case below uses it.
  ASSERT_FALSE(vms[0].uuid.empty() || vms[0].instance_uuid.empty() || vms[1].instance_uuid.empty()) << props.body;

  // The instance argument is a ready piece of XML, so a case can also leave the element out.
  auto find = [&](const std::string &uuid, const char *instance) {
    return client.call("<urn:FindAllByUuid><urn:_this type=\"SearchIndex\">SearchIndex</urn:_this><urn:uuid>" + uuid +
                       "</urn:uuid><urn:vmSearch>true</urn:vmSearch>" + instance + "</urn:FindAllByUuid>");
  };
  // Leaving out the instanceUuid flag works like false: the BIOS uuid is searched. An instance
  // uuid with the flag false finds nothing, and an unknown uuid gives an empty answer rather than
  // a fault.
  struct
  {
    std::string uuid;
    const char *instance;
    std::vector<std::string> expected;
  } cases[] = {
      {vms[0].uuid, "", {vms[0].moid}},
      {vms[0].uuid, "<urn:instanceUuid>false</urn:instanceUuid>", {vms[0].moid}},
      {vms[0].instance_uuid, "<urn:instanceUuid>true</urn:instanceUuid>", {vms[0].moid}},
      {vms[1].instance_uuid, "<urn:instanceUuid>true</urn:instanceUuid>", {vms[1].moid}},
      {vms[0].instance_uuid, "<urn:instanceUuid>false</urn:instanceUuid>", {}},
      {"00000000-0000-0000-0000-000000000000", "", {}},
  };
  for (const auto &c : cases)
  {
    Soap_Answer found = find(c.uuid, c.instance);
    ASSERT_TRUE(is_answer(found, "FindAllByUuidResponse")) << found.body;
    // Compares whole lists, so an extra or repeated machine fails the case too.
    EXPECT_EQ(c.expected, elements(found.body, "returnval")) << c.uuid << " " << c.instance;
  }

  // Like the simulator's own operations, it needs a session.
  Soap_Client anonymous(sim);
  Soap_Answer refused =
      anonymous.call("<urn:FindAllByUuid><urn:_this type=\"SearchIndex\">SearchIndex</urn:_this><urn:uuid>" +
                     vms[0].uuid + "</urn:uuid><urn:vmSearch>true</urn:vmSearch></urn:FindAllByUuid>");
  EXPECT_TRUE(is_fault(refused, "NotAuthenticated")) << refused.body;
  // The fault also has to name the object on which the call was refused.
  EXPECT_NE(std::string::npos, refused.body.find("<object type=\"SearchIndex\">SearchIndex</object>")) << refused.body;
}

TEST(Vcsim_Launcher, injected_failures_answer_the_chosen_calls_then_stop)
{
  Vcsim_Process &sim = Vcsim_Process::shared_esx();
  ASSERT_TRUE(sim.running()) << sim.last_error();
  // Clears what other tests left on the shared simulator, so the totals at the end are exact.
  ASSERT_TRUE(sim.reset_call_counts()) << sim.last_error();
  ASSERT_TRUE(sim.fail_with_fault("RetrieveServiceContent", 1, "Busy")) << sim.last_error();
  Soap_Client client(sim);

  Soap_Answer busy = client.retrieve_service_content();
  // The injected text arrives as the fault string, while the type of the fault is SystemError.
  EXPECT_TRUE(is_fault(busy, "SystemError")) << busy.body;
  EXPECT_EQ("Busy", element(busy.body, "faultstring"));

  // On a new connection: curl sends a request again by itself when a reused
  // connection closes unanswered.
  ASSERT_TRUE(sim.fail_with_close("RetrieveServiceContent", 1)) << sim.last_error();
  Soap_Answer closed = Soap_Client(sim).retrieve_service_content();
  // This code means that the server closed the connection without sending a single byte.
  EXPECT_EQ(CURLE_GOT_NOTHING, closed.code);

  ASSERT_TRUE(sim.fail_with_status("RetrieveServiceContent", 1, 503)) << sim.last_error();
  EXPECT_EQ(503, client.retrieve_service_content().status);

  // Five failures are armed and none is used up, so the normal answer below proves that clearing
  // removes them.
  ASSERT_TRUE(sim.fail_with_close("RetrieveServiceContent", 5)) << sim.last_error();
  ASSERT_TRUE(sim.clear_failure("RetrieveServiceContent")) << sim.last_error();
  EXPECT_TRUE(is_answer(client.retrieve_service_content(), "RetrieveServiceContentResponse"));

  // Calls that were made to fail count too: the fault, the closed connection, the 503 and the
  // normal answer make 4. Only the first of them counts as a fault.
  EXPECT_EQ(4, sim.call_count("RetrieveServiceContent"));
  EXPECT_EQ(1, sim.fault_counts()["RetrieveServiceContent"]);
}

TEST(Vcsim_Launcher, restart_keeps_port_and_certificate_and_loses_sessions)
{
  Vcsim_Options options;
  options.machines = 1;
  options.username = "administrator@vsphere.local";
  options.password = "Secret-1";
  // A simulator of its own, because restarting or stopping the shared one would disturb the other
  // tests.
  Vcsim_Process sim(options);
  ASSERT_TRUE(sim.start()) << sim.last_error();
  int port = sim.port();
  std::string thumbprint = sim.thumbprint();
  Soap_Client client(sim);
  std::string root = log_in(client, sim);
  ASSERT_TRUE(is_answer(client.create_vm_view(root), "CreateContainerViewResponse"));

  ASSERT_TRUE(sim.restart()) << sim.last_error();
  EXPECT_EQ(port, sim.port());
  EXPECT_EQ(thumbprint, sim.thumbprint());
  EXPECT_FALSE(sim.datastores().empty());

  // The same client, with the cookie of a session the new process never made.
  Soap_Answer refused = client.create_vm_view(root);
  EXPECT_TRUE(is_fault(refused, "NotAuthenticated")) << refused.code << " " << refused.body;
  // The counts begin anew with the new process, so the earlier login and view are missing.
  // Comparing the whole map shows that nothing but the refused call was counted.
  EXPECT_EQ((std::map<std::string, int>{{"CreateContainerView", 1}}), sim.call_counts());
  // The same client logs in again, which gives it a session the new process knows.
  log_in(client, sim);
  EXPECT_TRUE(is_answer(client.create_vm_view(root), "CreateContainerViewResponse"));

  sim.stop();
  EXPECT_FALSE(sim.running());
  // Nothing answers at the address any more, so the transfer itself fails and there is no HTTP
  // status to check.
  EXPECT_NE(CURLE_OK, client.retrieve_service_content().code);
  // A stopped simulator gives -1, which sets it apart from a running one that had no sessions to
  // drop.
  EXPECT_EQ(-1, sim.drop_sessions());
}
