// The tagging client against the simulator's tagging service, in both path
// forms: sessions, listings, associations, attaching, expired sessions.

#include "vmware/common/automation_restful_client.h"
#include "vmware/common/vmware_tls_trust.h"

#include "support/freed_memory_watch.h"
#include "support/json_text.h"
#include "support/log_capture.h"
#include "support/tcp_relay.h"
#include "support/vcsim_extension_controls.h"
#include "support/vcsim_process.h"

#include "json_spirit/json_spirit_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace
{
// The build is kept as text and set after construction, which lets the tests pass an empty or a
// non-numeric one.
VM_Version version(unsigned major, unsigned minor, const std::string &build)
{
  VM_Version v(major, minor);
  v.build_ = build;
  return v;
}

// The password is a separate argument so that a test can log in with a wrong one; everything else
// comes from the simulator.
VMware_Login login_of(const Vcsim_Process &sim, const std::string &password)
{
  return VMware_Login(sim.host().c_str(), static_cast<uint16_t>(sim.port()), sim.username().c_str(),
                      password.c_str(), sim.ssl(), 6);
}

// Registers the simulator's certificate by host and port in an object shared by the whole process.
// Tests call it before they connect, because another test may have registered a different
// thumbprint for the same address.
void trust(const Vcsim_Process &sim)
{
  VMware_TLS_Trust::instance()->expect_thumbprint(sim.host(), static_cast<unsigned>(sim.port()),
                                                  sim.thumbprint());
}

// A vCenter 8.0: it serves both forms.
Vcsim_Process &new_vcenter()
{
  // A function-local static: the options are built and the simulator is created on the first call,
  // and later calls return the same one. Tests therefore share its tags, its sessions and its
  // request log.
  static Vcsim_Process sim([] {
    Vcsim_Options options;
    options.version = "8.0.1";
    options.build = "21560480";
    return options;
  }());
  // Starts the simulator once. The result is not passed on, so a test has to check running()
  // itself before it uses the simulator.
  static bool const started = sim.start();
  (void)started;
  return sim;
}

// A vCenter 7.0 one build before U2: the "/rest" form only.
Vcsim_Process &old_vcenter()
{
  static Vcsim_Process sim([] {
    Vcsim_Options options;
    options.version = "7.0.1";
    options.build = "17694816";
    return options;
  }());
  static bool const started = sim.start();
  (void)started;
  return sim;
}

// One request as the simulator recorded it. The generation is "rest" or "api", the path form in
// which it arrived.
struct Request
{
  std::string generation;
  std::string method;
  std::string path;
  std::string query;
  std::string body;
};

// Returns the requests recorded since the last tagging_reset_requests. Tests pick entries by
// position, so they reset the log before they create the client; its session request is then entry
// 0. A record without one of the five fields throws and does not yield an empty text.
std::vector<Request> requests(Vcsim_Process &sim)
{
  std::vector<Request> list;
  for (const json_spirit::Value &value : vcsim_controls::tagging_requests(sim))
  {
    const json_spirit::Object &obj = value.get_obj();
    list.push_back({json_spirit::object_get_str_or_throw(obj, "generation"),
                    json_spirit::object_get_str_or_throw(obj, "method"),
                    json_spirit::object_get_str_or_throw(obj, "path"),
                    json_spirit::object_get_str_or_throw(obj, "query"),
                    json_spirit::object_get_str_or_throw(obj, "body")});
  }
  return list;
}

// Serves any record type with an id. A set hides order and repeats, so a test that cares about
// duplicates must also check the size of the list.
template <typename Record>
std::set<std::string> ids_of(const std::vector<Record> &records)
{
  std::set<std::string> ids;
  for (const Record &record : records)
    ids.insert(record.id);
  return ids;
}
}

// ---- the path form follows the version

TEST(Tagging_Path_Form, ChosenByVersionAndBuild)
{
  Vcsim_Process &sim = new_vcenter();
  ASSERT_TRUE(sim.running()) << sim.last_error();
  trust(sim);
  struct Case
  {
    VM_Version version;
    const char *generation;
  };
  // On 7.0 the build decides, and the border lies between 17694816 and 17694817; an empty or
  // non-numeric build falls on the "rest" side. The 7.1 and 8.0 rows expect "api" even for build
  // "1" or none, so there the build must not matter.
  const Case cases[] = {
    {version(6, 7, "13010631"), "rest"}, {version(7, 0, "17694816"), "rest"},
    {version(7, 0, "17694817"), "api"},  {version(7, 0, ""), "rest"},
    {version(7, 0, "abc"), "rest"},      {version(8, 0, ""), "api"},
    {version(8, 0, "1"), "api"},         {version(7, 1, "1"), "api"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.version.to_string() + " build '" + c.version.build_ + "'");
    ASSERT_TRUE(vcsim_controls::tagging_reset_requests(sim));
    {
      // The inner block ends the client before the log is read; otherwise the session removal
      // would be missing and only two requests would be seen.
      Automation_RESTful_Client client(login_of(sim, sim.password()), c.version);
      ASSERT_TRUE(client.connected());
      std::vector<Category> categories;
      EXPECT_TRUE(client.list_category(categories, false));
    }
    std::vector<Request> seen = requests(sim);
    ASSERT_EQ(3u, seen.size()); // session, list, session removal
    for (const Request &r : seen)
      EXPECT_EQ(c.generation, r.generation) << r.path;
    EXPECT_EQ("POST", seen[0].method);
    EXPECT_EQ("DELETE", seen[2].method);
  }
}

// The client picks its path form from the version it is given, not from what the server offers.
// Claiming one build too many therefore sends it to a path this simulator answers with 404, while
// the true build connects.
TEST(Tagging_Path_Form, OlderVcenterHasNoApiForm)
{
  Vcsim_Process &sim = old_vcenter();
  ASSERT_TRUE(sim.running()) << sim.last_error();
  trust(sim);
  Log_Capture log;
  Automation_RESTful_Client wrong(login_of(sim, sim.password()), version(7, 0, "17694817"));
  EXPECT_FALSE(wrong.connected());
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to create session, request 'POST /api/session', http status = 404"))
      << log.dump();

  Automation_RESTful_Client right(login_of(sim, sim.password()), version(7, 0, "17694816"));
  EXPECT_TRUE(right.connected());
}

// ---- the operations, in each form

class Tagging_Client : public ::testing::TestWithParam<const char *>
{
protected:
  // Runs once for the whole suite, before the first test of either form, so both forms work on the
  // same two categories and three tags. Tests that count them rely on nothing else creating any.
  static void SetUpTestSuite()
  {
    Vcsim_Process &sim = new_vcenter();
    ASSERT_TRUE(sim.running()) << sim.last_error();
    trust(sim);
    Tagging_Fixture_Writer writer(sim);
    ASSERT_TRUE(writer.ok());
    backup_ = writer.create_category("Backup", "Backup policy", "SINGLE");
    empty_ = writer.create_category("Empty", "No tags here");
    ASSERT_FALSE(backup_.empty());
    ASSERT_FALSE(empty_.empty());
    gold_ = writer.create_tag(backup_, "Gold", "Every hour");
    silver_ = writer.create_tag(backup_, "Silver", "Every day");
    unused_ = writer.create_tag(backup_, "Unused", "On nothing");
    ASSERT_FALSE(unused_.empty());
    ASSERT_FALSE(gold_.empty());
    ASSERT_FALSE(silver_.empty());
    // The overlap is deliberate data for the association tests: gold on vm-41 and vm-42, silver on
    // vm-42 only, the third tag on nothing. Listing the objects of gold and silver together must
    // therefore give three entries.
    ASSERT_TRUE(writer.attach(gold_, "VirtualMachine", "vm-41"));
    ASSERT_TRUE(writer.attach(gold_, "VirtualMachine", "vm-42"));
    ASSERT_TRUE(writer.attach(silver_, "VirtualMachine", "vm-42"));
  }

  // The log is emptied before the client is made, so in each test entry 0 is the creation of this
  // client's session and the test's own first request is entry 1.
  void SetUp() override
  {
    trust(sim());
    ASSERT_TRUE(vcsim_controls::tagging_reset_requests(sim()));
    client_.reset(new Automation_RESTful_Client(login_of(sim(), sim().password()), client_version()));
    ASSERT_TRUE(client_->connected());
  }

  // Asks for zero failures, so any that a test requested but did not use up cannot hit the next
  // one. It runs before client_ is destroyed, so the removal of the session is not affected
  // either.
  void TearDown() override { vcsim_controls::tagging_fail(sim(), 0, 200); }

  bool api() const { return std::string(GetParam()) == "api"; }
  // Both versions talk to the same 8.0 simulator, which serves both forms; claiming 6.7 is what
  // makes the client use "rest".
  VM_Version client_version() const { return api() ? version(8, 0, "21560480") : version(6, 7, ""); }
  static Vcsim_Process &sim() { return new_vcenter(); }

  // Static because SetUpTestSuite is static and fills them once, while a new fixture object is
  // made for each test.
  static std::string backup_, empty_, gold_, silver_, unused_;
  std::unique_ptr<Automation_RESTful_Client> client_;
};

std::string Tagging_Client::backup_;
std::string Tagging_Client::empty_;
std::string Tagging_Client::gold_;
std::string Tagging_Client::silver_;
std::string Tagging_Client::unused_;

TEST_P(Tagging_Client, ListsCategoriesWithTheirDetails)
{
  std::vector<Category> categories;
  ASSERT_TRUE(client_->list_category(categories, true));
  ASSERT_EQ(2u, categories.size());
  auto backup = std::find_if(categories.begin(), categories.end(),
                             [](const Category &c) { return c.id == backup_; });
  ASSERT_NE(categories.end(), backup);
  EXPECT_EQ("Backup", backup->name);
  EXPECT_EQ("Backup policy", backup->description);
  EXPECT_EQ("SINGLE", backup->cardinality);

  std::vector<Category> ids_only;
  ASSERT_TRUE(client_->list_category(ids_only, false));
  EXPECT_EQ(ids_of(categories), ids_of(ids_only));
  // Without details only the ids are filled in; the name stays empty.
  EXPECT_EQ("", ids_only[0].name);
}

TEST_P(Tagging_Client, ListsTheTagsOfACategory)
{
  std::vector<Tag> tags;
  ASSERT_TRUE(client_->list_tag(backup_, tags, true));
  EXPECT_EQ((std::set<std::string>{gold_, silver_, unused_}), ids_of(tags));
  for (const Tag &tag : tags)
  {
    EXPECT_EQ(backup_, tag.category_id);
    // Also proves that each name arrived with its own id and was not swapped with that of another
    // tag.
    EXPECT_EQ(tag.id == gold_ ? "Gold" : tag.id == silver_ ? "Silver" : "Unused", tag.name);
  }

  std::vector<Request> seen = requests(sim());
  ASSERT_GE(seen.size(), 2u);
  // Entry 0 is the session made in SetUp. Only a lower bound is asked above, since requests for
  // the details of the tags may follow the listing.
  const Request &list = seen[1];
  EXPECT_EQ("POST", list.method);
  if (api())
  {
    EXPECT_EQ("/api/cis/tagging/tag", list.path);
    EXPECT_EQ("action=list-tags-for-category", list.query);
    EXPECT_EQ(json("{\"category_id\": \"" + backup_ + "\"}"), json(list.body));
  }
  else
  {
    // The two forms carry the category differently: here it is part of the path and the body is an
    // empty object, while the "api" form sends it in the body.
    EXPECT_EQ("/rest/com/vmware/cis/tagging/tag/id:" + backup_, list.path);
    EXPECT_EQ("~action=list-tags-for-category", list.query);
    EXPECT_EQ(json("{}"), json(list.body));
  }
}

TEST_P(Tagging_Client, AnEmptyCategoryHasNoTags)
{
  std::vector<Tag> tags;
  EXPECT_TRUE(client_->list_tag(empty_, tags, true));
  EXPECT_TRUE(tags.empty());
}

// The service answers a tag on no object with a null list: nothing, not a failure.
TEST_P(Tagging_Client, ATagOnNoObjectHasNoObjects)
{
  std::vector<Tag_Association> objects;
  EXPECT_TRUE(client_->list_tag_association(unused_, objects));
  EXPECT_TRUE(objects.empty());
  EXPECT_TRUE(client_->list_tags_association({unused_}, objects));
  EXPECT_TRUE(objects.empty());
}

TEST_P(Tagging_Client, ListsAllTags)
{
  std::vector<Tag> tags;
  ASSERT_TRUE(client_->list_all_tag(tags, true));
  EXPECT_EQ((std::set<std::string>{gold_, silver_, unused_}), ids_of(tags));
  for (const Tag &tag : tags)
    EXPECT_FALSE(tag.description.empty());
}

TEST_P(Tagging_Client, ListsTheObjectsOfTags)
{
  std::vector<Tag_Association> objects;
  ASSERT_TRUE(client_->list_tag_association(gold_, objects));
  EXPECT_EQ((std::set<std::string>{"vm-41", "vm-42"}), ids_of(objects));
  for (const Tag_Association &object : objects)
    EXPECT_EQ("VirtualMachine", object.type);

  // Emptied so that the count of three below can come from this call alone.
  objects.clear();
  ASSERT_TRUE(client_->list_tags_association({gold_, silver_}, objects));
  ASSERT_EQ(3u, objects.size()); // vm-42 carries both
  EXPECT_EQ(2, std::count_if(objects.begin(), objects.end(),
                             [](const Tag_Association &a) { return a.id == "vm-42"; }));

  objects.clear();
  // With a session, asking about no tags succeeds and gives nothing; without one, the same call
  // fails, as WrongPasswordLeavesItDisconnected shows.
  EXPECT_TRUE(client_->list_tags_association({}, objects));
  EXPECT_TRUE(objects.empty());

  Log_Capture log;
  // An unknown tag is an error, unlike a known tag that is on no object.
  EXPECT_FALSE(client_->list_tag_association("urn:vmomi:InventoryServiceTag:none:GLOBAL", objects));
  EXPECT_TRUE(log.contains(LM_ERROR, "send request error")) << log.dump();
}

TEST_P(Tagging_Client, AttachesTagsAndReadsThemBack)
{
  // Each form uses its own machine. Attached tags stay in the shared simulator after the test, so
  // with a single id the second form would already find two tags where none are expected.
  std::string const moid = api() ? "vm-51" : "vm-52";
  std::vector<Tag> tags;
  ASSERT_TRUE(client_->get_tags("VirtualMachine", moid, tags));
  EXPECT_TRUE(tags.empty());

  ASSERT_TRUE(client_->add_tags("VirtualMachine", moid, {gold_, silver_}));
  ASSERT_TRUE(client_->get_tags("VirtualMachine", moid, tags));
  EXPECT_EQ((std::set<std::string>{gold_, silver_}), ids_of(tags));
  // get_tags gives ids only, so a caller that needs names has to fetch them separately.
  for (const Tag &tag : tags)
    EXPECT_EQ("", tag.name);
}

TEST_P(Tagging_Client, AttachingAnUnknownTagFails)
{
  Log_Capture log;
  // One unknown tag in the list is enough to make the call fail, although gold_ exists.
  EXPECT_FALSE(client_->add_tags("VirtualMachine", "vm-60", {gold_, "urn:vmomi:InventoryServiceTag:gone:GLOBAL"}));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to add tags to object vm-60")) << log.dump();
}

// An empty argument is reported at the emergency level and the call returns false. The log is not
// cleared between the calls, which works because each one names a different argument.
TEST_P(Tagging_Client, PreconditionsAreChecked)
{
  Log_Capture log;
  std::vector<Tag> tags;
  std::vector<Tag_Association> objects;
  EXPECT_FALSE(client_->list_tag("", tags, false));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "category_id is empty"));
  EXPECT_FALSE(client_->list_tag_association("", objects));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "tag_id is empty"));
  EXPECT_FALSE(client_->get_tags("", "vm-1", tags));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "type is empty"));
  EXPECT_FALSE(client_->add_tags("VirtualMachine", "", {gold_}));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "moid is empty"));
}

TEST_P(Tagging_Client, AnExpiredSessionIsRenewedOnce)
{
  Log_Capture log;
  // Exactly one session may exist here, the one from SetUp. A client of an earlier test that had
  // not removed its session would raise this count.
  ASSERT_EQ(1, vcsim_controls::tagging_drop_sessions(sim()));
  std::vector<Category> categories;
  ASSERT_TRUE(client_->list_category(categories, false));
  EXPECT_EQ(2u, categories.size());
  EXPECT_TRUE(log.contains(LM_DEBUG, "VMware Automation session may have expired, reconnecting ...")) << log.dump();

  // Sent, 401, session removed and made again, sent once more.
  std::vector<Request> seen = requests(sim());
  // The first of the five is the session made in SetUp; the other four are the failed listing, the
  // removal, the new session and the repeated listing.
  ASSERT_EQ(5u, seen.size());
  EXPECT_EQ("GET", seen[1].method);
  EXPECT_EQ("DELETE", seen[2].method);
  EXPECT_EQ("POST", seen[3].method);
  EXPECT_EQ("GET", seen[4].method);
  EXPECT_TRUE(client_->connected());
}

TEST_P(Tagging_Client, ASecond401IsAnError)
{
  Log_Capture log;
  ASSERT_TRUE(vcsim_controls::tagging_fail(sim(), 2, 401));
  std::vector<Tag> tags;
  EXPECT_FALSE(client_->list_all_tag(tags, false));
  EXPECT_TRUE(log.contains(LM_ERROR, "returns error, http status = 401")) << log.dump();
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to list all tags.")) << log.dump();
  // A count of one shows that the client reconnects a single time and then gives up; without that
  // limit, a server that keeps answering 401 could hold it in a loop.
  EXPECT_EQ(1u, log.count("session may have expired"));
}

TEST_P(Tagging_Client, ServerErrorsAreReported)
{
  Log_Capture log;
  ASSERT_TRUE(vcsim_controls::tagging_fail(sim(), 1, 500));
  std::vector<Category> categories;
  EXPECT_FALSE(client_->list_category(categories, false));
  EXPECT_TRUE(log.contains(LM_ERROR, "returns error, http status = 500")) << log.dump();
  // A 500 is not taken for an expired session, so no reconnect is attempted and the error goes
  // straight to the caller.
  EXPECT_FALSE(log.contains("session may have expired"));
}

TEST_P(Tagging_Client, TheSessionEndsWithTheClient)
{
  // Destroys the client now, so that its last request is in the log when it is read. TearDown does
  // not use client_, so leaving it empty is fine.
  client_.reset();
  std::vector<Request> seen = requests(sim());
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ("DELETE", seen[1].method);
  EXPECT_EQ(api() ? "/api/session" : "/rest/com/vmware/cis/session", seen[1].path);
}

// Runs each TEST_P of the suite once with either form, including the one defined further down,
// because the pairs are put together when the test program starts.
INSTANTIATE_TEST_SUITE_P(Forms, Tagging_Client, ::testing::Values("rest", "api"));

// ---- a client without a session

TEST(Tagging_Client_Refused, WrongPasswordLeavesItDisconnected)
{
  Vcsim_Process &sim = new_vcenter();
  ASSERT_TRUE(sim.running()) << sim.last_error();
  trust(sim);
  Log_Capture log;
  Automation_RESTful_Client client(login_of(sim, "wrong"), version(6, 7, ""));
  EXPECT_FALSE(client.connected());
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to create session, request 'POST /rest/com/vmware/cis/session', "
                                     "http status = 401, response = {\"type\":\"com.vmware.vapi.std.errors.unauthenticated\""))
      << log.dump();
  // The text is the password itself, which must not reach the log. The password has to stay a word
  // that no expected message contains, or this check would fail for the wrong reason.
  EXPECT_FALSE(log.contains("wrong"));

  log.clear();
  std::vector<Category> categories;
  EXPECT_FALSE(client.list_category(categories, true));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "connected() is false")) << log.dump();
  // With no tags to attach the call succeeds even without a session. list_tags_association below
  // differs: it requires the session even for an empty list.
  EXPECT_TRUE(client.add_tags("VirtualMachine", "vm-1", {}));
  std::vector<Tag_Association> objects;
  log.clear();
  EXPECT_FALSE(client.list_tags_association({}, objects));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "connected() is false")) << log.dump();
}

TEST_P(Tagging_Client, RequestsOfOneClientShareOneConnection)
{
  // The relay stands between the client and the simulator and counts the connections it accepts.
  // The client from SetUp talks to the simulator directly, so it does not add to that count.
  TCP_Relay relay(sim().port());
  ASSERT_TRUE(relay.start()) << relay.last_error();
  // Thumbprints are registered by host and port, so the relay's port needs its own entry, although
  // the certificate behind it is the simulator's.
  VMware_TLS_Trust::instance()->expect_thumbprint(sim().host(), static_cast<unsigned>(relay.port()),
                                                  sim().thumbprint());
  VMware_Login login = login_of(sim(), sim().password());
  login.port = static_cast<uint16_t>(relay.port());
  // Drops the session request of the client made in SetUp, so that the total below counts only
  // requests that went through the relay.
  ASSERT_TRUE(vcsim_controls::tagging_reset_requests(sim()));
  {
    Automation_RESTful_Client client(login, client_version());
    ASSERT_TRUE(client.connected());
    std::vector<Category> categories;
    ASSERT_TRUE(client.list_category(categories, true));
    std::vector<Tag> tags;
    ASSERT_TRUE(client.list_all_tag(tags, true));
    std::vector<Tag_Association> objects;
    ASSERT_TRUE(client.list_tags_association({gold_, silver_}, objects));
  }
  // The session's creation, the listings with their details and its end.
  EXPECT_GE(requests(sim()).size(), 8u);
  // A connection opened anew for each request or each kind of listing would raise this number
  // above one.
  EXPECT_EQ(1, relay.accepted());
}

TEST(Tagging_Client_Refused, AnotherCertificateIsRefused)
{
  Vcsim_Process &sim = new_vcenter();
  ASSERT_TRUE(sim.running()) << sim.last_error();
  // Replaces the thumbprint held for this host and port with one the simulator's certificate does
  // not have, so the handshake has to be refused before any login.
  VMware_TLS_Trust::instance()->expect_thumbprint(sim.host(), static_cast<unsigned>(sim.port()),
                                                  "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33");
  Log_Capture log;
  Automation_RESTful_Client client(login_of(sim, sim.password()), version(8, 0, ""));
  EXPECT_FALSE(client.connected());
  EXPECT_TRUE(log.contains(LM_ERROR, "is not the expected")) << log.dump();
  // The trust object outlives the test, so the right thumbprint is put back for whoever connects
  // next.
  trust(sim);
}

TEST(Tagging_Client_Refused, NoEndpoint)
{
  // Declared outside the inner block, so it still captures what the client logs while it is being
  // destroyed.
  Log_Capture log;
  {
    Automation_RESTful_Client client(VMware_Login("", 0, "u", "p", true, 6), version(8, 0, ""));
    EXPECT_FALSE(client.connected());
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to create VMware http session.")) << log.dump();
    std::vector<Tag> tags;
    EXPECT_FALSE(client.list_all_tag(tags, false));
  }
  // Its end has no session to remove and no path form to remove it with.
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "url_helper_ is NULL")) << log.dump();
}

TEST(Tagging_Session, CredentialsAreWipedBeforeTheirMemoryIsFreed)
{
  Vcsim_Process &sim = new_vcenter();
  ASSERT_TRUE(sim.running()) << sim.last_error();
  trust(sim);
  // Longer than a string keeps inline, so the texts live in freed blocks.
  std::string const password = "a-password-long-enough-for-the-heap-0042";
  // The test's own copy is made before the watch starts and freed after it ends, so it is not
  // counted as a hit.
  std::string const pair = sim.username() + ":" + password;
  int hits;
  {
    // The Base64 form also passes through the HTTP client's own buffers; the
    // plain pair exists only where the credentials are built.
    Freed_Memory_Watch watch(pair);
    {
      // The log and the client both end inside this block while the watch is still active, so
      // memory they free at their end is searched too.
      Log_Capture log;
      Automation_RESTful_Client client(login_of(sim, password), version(8, 0, "21560480"));
      EXPECT_FALSE(client.connected());  // refused: wrong password
    }
    // Copied out while the watch exists, so the check itself runs after the watching has stopped.
    hits = watch.hits();
  }
  EXPECT_EQ(0, hits);
}
