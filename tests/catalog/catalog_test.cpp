// The catalogue against the backup server stand-in: sets committed through
// the agent's and the servant's operators, read back through every view;
// instant-recovery and copy records; malformed input refused with nothing
// stored lost.

#include "backup_set/common/backup_set_storage_selector.h"
#include "backup_set/common/vmware_backup_set.h"

#include "catalog/catalog_operator.h"
#include "catalog/catalog_records.h"
#include "catalog/restful_catalog_operator.h"
#include "http/cgi_response.h"
#include "http/http_defs.h"
#include "http/http_request.h"
#include "http/upstream_json_restful_client.h"
#include "json_spirit/json_spirit_writer.h"
#include "support/backup_server_environment.h"
#include "support/backup_server_process.h"
#include "support/json_text.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

namespace
{
  // Null until the global test environment, which is handed this variable, has set it. Tests that
  // call the server directly therefore depend on that environment having been set up first.
  Backup_Server_Process *server = nullptr;

  ::testing::Environment *const environment =
      ::testing::AddGlobalTestEnvironment(new Backup_Server_Environment<Upstream_JSON_RESTful_Client>(server));

  // Each test keeps to machines and resources of its own.
  std::string unique(const std::string &name)
  {
    // GoogleTest has a current test only while one is running, so this must be called from a test
    // body or a helper it calls. The suite's name is not added: two tests of the same name in
    // different suites would share their names here.
    const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
    return name + "-" + test->name();
  }

  // Builds a set with two pieces and one storage. The resource and instance depend on the running
  // test alone, so all sets made in one test belong to the same machine, and they differ by uuid,
  // parent, type, time and pool. A set that starts a chain is made by passing its own uuid as the
  // parent.
  VMware_Backup_Set make_set(const std::string &uuid, const std::string &parent, const std::string &type,
                             int64_t start_time, const std::string &pool = "pool-1")
  {
    VMware_Backup_Set set;
    set.uuid = uuid;
    set.parent_uuid = parent;
    set.backup_type = type;
    set.start_time = start_time;
    set.resource_uuid = unique("resource");
    set.instance_uuid = unique("instance");
    set.vm_name = "vm " + uuid;
    set.incarnation = "incarnation-1";
    set.extended_attrs["version"] = Value(0);
    set.tags = Value(Array{Value("tag-1")});
    Object disk;
    disk["disk_uuid"] = Value("disk-1");
    set.add_piece(Backup_Piece(uuid + "/disk-1_0_" + type, 4096, disk));
    Object config;
    config["id"] = Value(1);
    config["type"] = Value("nvram");
    set.add_piece(Backup_Piece(uuid + "/vm.nvram", 100, config));
    Backup_Set_Storage storage;
    // No state is given to the storage here, yet the read-back test expects "online" for it.
    storage.pool_uuid = pool;
    storage.storage_size = 8192;
    storage.extended_attrs["impl_version"] = Value(1);
    set.add_storage(storage);
    return set;
  }

  // Values are stored as JSON strings, so a flag such as with_storages goes out as the text "1".
  // Tests that need a number or another wrong type in a filter build the JSON themselves and send
  // it straight to the server.
  Object filter_of(const std::vector<std::pair<std::string, std::string>> &pairs)
  {
    Object filter;
    for (const auto &pair : pairs)
      filter[pair.first] = Value(pair.second);
    return filter;
  }

  // The order of the rows is kept, because the callers compare whole lists: for a restore chain
  // the order is part of the result.
  std::vector<std::string> uuids_of(const Array &rows)
  {
    std::vector<std::string> uuids;
    for (const Value &row : rows)
      uuids.push_back(row.get_obj().at("uuid").get_str());
    return uuids;
  }

  // The uuids of a view's rows; the view must answer.
  std::vector<std::string> view_uuids(const std::string &view, const Object &filter)
  {
    Catalog_Operator catalog(-1, -1);
    Value value;
    EXPECT_TRUE(catalog.get_view("vmware", view, filter, value)) << catalog.error();
    // A view may answer with a bare array or with an object that holds the array under "rows".
    // Both are taken here, so callers may leave out cmode.
    if (value.type() == json_spirit::array_type)
      return uuids_of(value.get_array());
    const Array *rows = value.type() == json_spirit::obj_type ? json_spirit::object_get_array(value.get_obj(), "rows")
                                                              : nullptr;
    EXPECT_NE(rows, nullptr) << json_spirit::write_string(value);
    // A missing "rows" has already been recorded as a failure, so a test that expects an empty
    // list can't pass by mistake on an answer of the wrong shape.
    return rows != nullptr ? uuids_of(*rows) : std::vector<std::string>();
  }

  Object first_row(const std::string &view, const Object &filter)
  {
    Catalog_Operator catalog(-1, -1);
    Value value;
    EXPECT_TRUE(catalog.get_view("vmware", view, filter, value)) << catalog.error();
    // Unlike view_uuids, this takes just the object form with "rows", so the filters passed to it
    // set cmode to rb_orm_rows.
    const Array *rows = value.type() == json_spirit::obj_type ? json_spirit::object_get_array(value.get_obj(), "rows")
                                                              : nullptr;
    if (rows == nullptr || rows->empty())
    {
      // An empty answer is recorded with its text here, since the empty object returned next gives
      // the caller's lookups nothing to find and would hide the cause.
      ADD_FAILURE() << json_spirit::write_string(value);
      return Object();
    }
    return rows->front().get_obj();
  }

  void commit(const VMware_Backup_Set &set)
  {
    Catalog_Operator catalog(-1, 30);
    // The second argument lets the commit replace a different set already stored under the uuid. A
    // failed ASSERT leaves this helper but not the test that called it, so later checks in that
    // test still run.
    ASSERT_TRUE(catalog.commit(set, true)) << catalog.error();
  }

  // A PUT through the process's client to the server, as the unmount sends
  // its state; the status.
  int put(const std::string &path, const std::string &query, const Value &body)
  {
    HTTP_Request request(HTTP_METHOD_PUT, path.c_str());
    request.query_string() = query;
    CGI_Response response;
    Upstream_JSON_RESTful_Client::instance()->put(request, &body, response);
    // The status is returned as it came, so that callers can compare it with the exact code they
    // expect.
    return response.status();
  }
}

// ---- backup sets and views

TEST(Catalog, a_committed_set_reads_back_whole_through_the_catalogs_view)
{
  // The uuid is also the parent, which marks the set as the start of its chain.
  VMware_Backup_Set set = make_set(unique("full"), unique("full"), "full", 100);
  commit(set);
  Object const row = first_row("catalogs", filter_of({{"uuid", set.uuid}, {"resource_uuid", set.resource_uuid},
                                                      {"cmode", "rb_orm_rows"}, {"with_storages", "1"}}));
  EXPECT_EQ(row.at("uuid").get_str(), set.uuid);
  EXPECT_EQ(row.at("type").get_str(), "full");
  EXPECT_EQ(row.at("vm_name").get_str(), set.vm_name);
  EXPECT_EQ(row.at("incarnation").get_str(), "incarnation-1");
  EXPECT_EQ(row.at("extended_attrs").get_obj().at("version").get_int(), 0);
  EXPECT_EQ(json_spirit::write_string(row.at("tags")), "[\"tag-1\"]");
  // make_set assigns no id, so a positive one shows that the catalogue numbered the row.
  EXPECT_GT(row.at("id").get_int64(), 0);
  const Array &pieces = row.at("pieces").get_array();
  ASSERT_EQ(pieces.size(), 2u);
  // Pieces must come back in the order they were added, disk first and nvram second. The path ends
  // in the backup type because make_set builds it that way.
  EXPECT_EQ(pieces[0].get_obj().at("path").get_str(), set.uuid + "/disk-1_0_full");
  EXPECT_EQ(pieces[0].get_obj().at("size").get_int64(), 4096);
  EXPECT_EQ(pieces[0].get_obj().at("extended_attrs").get_obj().at("disk_uuid").get_str(), "disk-1");
  EXPECT_EQ(pieces[1].get_obj().at("extended_attrs").get_obj().at("id").get_int(), 1);
  const Array &storages = row.at("storages").get_array();
  ASSERT_EQ(storages.size(), 1u);
  EXPECT_EQ(storages[0].get_obj().at("pool_uuid").get_str(), "pool-1");
  EXPECT_EQ(json_spirit::write_string(storages[0].get_obj().at("state")), "[\"online\"]");
  // The storages are handed to the selector just as they were read, which checks that the stored
  // form is one the selector can use.
  EXPECT_EQ(Backup_Set_Storage_Selector(storages, true).pool_uuid(), "pool-1");
}

TEST(Catalog, the_restore_view_walks_the_ancestors_up_to_the_set_that_is_its_own_parent)
{
  std::string const a = unique("a"), b = unique("b"), c = unique("c"), x = unique("x");
  commit(make_set(a, a, "full", 100));
  commit(make_set(b, a, "incremental", 200));
  // This set is a second child of the full one and lies in time between the other two
  // incrementals. A walk that went by start time would include it; one that follows parent_uuid
  // from c goes to b, then a, and passes it by.
  commit(make_set(x, a, "incremental", 250));
  commit(make_set(c, b, "incremental", 300));
  std::string const resource = unique("resource");
  EXPECT_EQ(view_uuids("restore", filter_of({{"uuid", c}, {"resource_uuid", resource}, {"cmode", "rb_orm_rows"}})),
            (std::vector<std::string>{c, b, a}));
  // A full set names itself as parent, so the walk must end there with one row instead of visiting
  // it again.
  EXPECT_EQ(view_uuids("restore", filter_of({{"uuid", a}, {"cmode", "rb_orm_rows"}})), (std::vector<std::string>{a}));
  // Another resource's sets are not its ancestors or its sets.
  Catalog_Operator catalog(-1, -1);
  Value value;
  // With a resource that doesn't own the set the call itself must fail, not succeed with empty
  // rows.
  EXPECT_FALSE(catalog.get_view("vmware", "restore",
                                filter_of({{"uuid", c}, {"resource_uuid", "other"}, {"cmode", "rb_orm_rows"}}), value));
}

TEST(Catalog, a_broken_chain_ends_the_rows_at_the_gap_or_the_loop)
{
  // Commits must not require the parent to exist: the orphan's never does, and p is stored before
  // q, the set it names. From p the walk takes q, whose parent is p again; as p is already in the
  // rows, it ends with two.
  std::string const orphan = unique("orphan"), p = unique("p"), q = unique("q");
  commit(make_set(orphan, unique("missing"), "incremental", 100));
  commit(make_set(p, q, "incremental", 200));
  commit(make_set(q, p, "incremental", 300));
  EXPECT_EQ(view_uuids("restore", filter_of({{"uuid", orphan}, {"cmode", "rb_orm_rows"}})),
            (std::vector<std::string>{orphan}));
  EXPECT_EQ(view_uuids("restore", filter_of({{"uuid", p}, {"cmode", "rb_orm_rows"}})), (std::vector<std::string>{p, q}));
}

TEST(Catalog, base_catalog_gives_the_newest_set_a_backup_of_that_type_continues_from)
{
  std::string const full = unique("full"), incr = unique("incr"), merge = unique("merge"), other = unique("other");
  commit(make_set(full, full, "full", 100));
  commit(make_set(incr, full, "incremental", 200));
  commit(make_set(merge, merge, "merge", 300));
  // The newest set of all is in the other pool. If the pool filter were ignored, an incremental in
  // pool-1 would be given this one.
  commit(make_set(other, other, "full", 400, "pool-2"));
  // In pool-1 the merge from 300 is the newest, yet an incremental continues from the incremental
  // of 200 and a cumulative from the full set of 100. The type therefore narrows the candidates
  // before age decides. Upper-case spelling must give the same row, and a pool without sets gives
  // empty rows, not an error.
  struct Case
  {
    std::string backup_type;
    std::string pool;
    std::vector<std::string> rows;
  } const cases[] = {
    {"incremental", "pool-1", {incr}},
    {"INCREMENTAL", "pool-1", {incr}},
    {"cumulative", "pool-1", {full}},
    {"merge", "pool-1", {merge}},
    {"incremental", "pool-2", {other}},
    {"incremental", "pool-3", {}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(view_uuids("base_catalog", filter_of({{"instance_uuid", unique("instance")},
                                                    {"resource_uuid", unique("resource")},
                                                    {"pool_uuid", c.pool},
                                                    {"backup_type", c.backup_type}})),
              c.rows)
        << c.backup_type << " in " << c.pool;
  // Another machine has no base here.
  EXPECT_EQ(view_uuids("base_catalog", filter_of({{"instance_uuid", "another"}, {"backup_type", "incremental"}})),
            std::vector<std::string>());
}

TEST(Catalog, a_set_committed_again_is_stored_once)
{
  VMware_Backup_Set set = make_set(unique("retried"), unique("retried"), "full", 100);
  commit(set);
  commit(set);
  Catalog_Operator catalog(-1, -1);
  // Without leave to replace, the commit still succeeds because the content is equal; a retry
  // after a lost answer must not look like a conflict.
  EXPECT_TRUE(catalog.commit(set, false)) << "the very same set is no conflict";
  Object const row = first_row("catalogs", filter_of({{"instance_uuid", set.instance_uuid}, {"cmode", "rb_orm_rows"}}));
  // Still two pieces, not four or more: a repeated commit must not append its pieces to those
  // already stored.
  EXPECT_EQ(row.at("pieces").get_array().size(), 2u);
  EXPECT_EQ(view_uuids("catalogs", filter_of({{"instance_uuid", set.instance_uuid}})),
            (std::vector<std::string>{set.uuid}));

  // A different set under that uuid replaces it only when asked to.
  set.vm_name = "renamed";
  Log_Capture log;
  EXPECT_FALSE(catalog.commit(set, false));
  // The HTTP status has to appear in the operator's error text, as 409 is what tells a conflict
  // from other failures.
  EXPECT_NE(catalog.error().find("409"), std::string::npos) << catalog.error();
  // The refused commit must leave the old name in place. The next commit goes through the helper,
  // which allows replacement, and then the new name is read.
  EXPECT_EQ(first_row("catalogs", filter_of({{"uuid", set.uuid}, {"cmode", "rb_orm_rows"}})).at("vm_name").get_str(),
            "vm " + set.uuid);
  commit(set);
  EXPECT_EQ(first_row("catalogs", filter_of({{"uuid", set.uuid}, {"cmode", "rb_orm_rows"}})).at("vm_name").get_str(),
            "renamed");
}

TEST(Catalog, malformed_sets_are_refused_and_nothing_stored_changes)
{
  VMware_Backup_Set set = make_set(unique("kept"), unique("kept"), "full", 100);
  commit(set);
  Object const good = set.dump();
  // These helpers change a copy of the good body, so a case carries one fault and a refusal can be
  // put down to that fault.
  auto with = [&good](const char *key, Value value) {
    Object changed = good;
    changed[key] = value;
    return Value(changed);
  };
  auto without = [&good](const char *key) {
    Object changed = good;
    changed.erase(key);
    return Value(changed);
  };
  // get_array and get_obj return references into the copy, so the first piece is changed in place.
  // Passing Value() stores a JSON null: in the case without a path the key is still there, but
  // holds no string.
  auto with_piece = [&good](const char *key, Value value) {
    Object changed = good;
    changed["pieces"].get_array()[0].get_obj()[key] = value;
    return Value(changed);
  };
  auto with_storage = [&good](const char *key, Value value) {
    Object changed = good;
    changed["storages"].get_array()[0].get_obj()[key] = value;
    return Value(changed);
  };
  Object two_storages = good;
  // The same storage is listed twice, so both entries name pool-1. std::vector::push_back copies
  // an element of its own vector correctly even when it has to reallocate.
  two_storages["storages"].get_array().push_back(two_storages["storages"].get_array()[0]);
  struct Case
  {
    const char *what;
    Value body;
  } const cases[] = {
    {"an array", Value(Array())},
    {"a string", Value("set")},
    {"no uuid", without("uuid")},
    {"a numeric uuid", with("uuid", Value(5))},
    {"an empty uuid", with("uuid", Value(""))},
    {"a numeric parent", with("parent_uuid", Value(7))},
    {"a text start time", with("start_time", Value("noon"))},
    {"attributes that are an array", with("extended_attrs", Value(Array()))},
    {"pieces that are an object", with("pieces", Value(Object()))},
    {"a piece that is a string", with("pieces", Value(Array{Value("p")}))},
    {"a piece without path", with_piece("path", Value())},
    {"a piece of negative size", with_piece("size", Value(-1))},
    {"a piece of text size", with_piece("size", Value("big"))},
    {"no storages", without("storages")},
    {"an empty storage list", with("storages", Value(Array()))},
    {"a storage without pool", with_storage("pool_uuid", Value(""))},
    {"a storage state of numbers", with_storage("state", Value(Array{Value(1)}))},
    {"a pool named twice", Value(two_storages)},
  };
  for (const Case &c : cases)
  {
    Value answer;
    // The bodies go straight to the server because several, such as an array or a numeric uuid,
    // can't be expressed through VMware_Backup_Set.
    EXPECT_EQ(server->request("POST", "/q4/r/catalog/sets", &c.body, &answer), 400) << c.what;
    std::string const text = json_spirit::write_string(answer);
    // Either wording is accepted, but one must be there, so a 400 given for some unrelated reason
    // doesn't pass.
    EXPECT_TRUE(text.find("Invalid backup set") != std::string::npos || text.find("JSON object") != std::string::npos)
        << c.what << ": " << text;
  }
  // Apart from the cases that spoil the uuid or have no object at all, the refused bodies name
  // this very set. A refusal that had already replaced its pieces, storages or name would show in
  // this row.
  Object const row = first_row("catalogs", filter_of({{"uuid", set.uuid}, {"cmode", "rb_orm_rows"}}));
  EXPECT_EQ(row.at("pieces").get_array().size(), 2u);
  EXPECT_EQ(row.at("storages").get_array().size(), 1u);
  EXPECT_EQ(row.at("vm_name").get_str(), set.vm_name);
}

TEST(Catalog, malformed_view_requests_get_a_clear_error)
{
  // The status separates two kinds of failure: 400 for a request that is malformed or lacks a
  // needed key, 404 for a well-formed one whose view or set doesn't exist.
  struct Case
  {
    const char *what;
    std::string path;
    Value body;
    int status;
  } const cases[] = {
    {"a filter that is an array", "/q4/r/catalog/views/vmware/catalogs", Value(Array()), 400},
    {"a numeric uuid", "/q4/r/catalog/views/vmware/restore", json("{\"uuid\": 5}"), 400},
    {"no uuid for restore", "/q4/r/catalog/views/vmware/restore", json("{\"cmode\": \"rb_orm_rows\"}"), 400},
    {"an unknown cmode", "/q4/r/catalog/views/vmware/catalogs", json("{\"cmode\": \"all\"}"), 400},
    {"no machine for a base", "/q4/r/catalog/views/vmware/base_catalog", json("{\"backup_type\": \"full\"}"), 400},
    {"an unknown view", "/q4/r/catalog/views/vmware/everything", Value(Object()), 404},
    {"an unknown set", "/q4/r/catalog/views/vmware/restore", json("{\"uuid\": \"no-such-set\"}"), 404},
  };
  for (const Case &c : cases)
  {
    Value answer;
    EXPECT_EQ(server->request("POST", c.path, &c.body, &answer), c.status) << c.what;
    // An error must still be a JSON object, so that a client can read its message in the same way
    // as other answers.
    EXPECT_EQ(answer.type(), json_spirit::obj_type) << c.what;
  }
  Catalog_Operator catalog(-1, -1);
  Value value;
  Log_Capture log;
  // A view name with a step up the path would address something other than a view, so the call
  // must fail.
  EXPECT_FALSE(catalog.get_view("vmware", "../sets", Object(), value));
  EXPECT_FALSE(catalog.get_view("vmware", "restore", Object(), value));
  // The server's own explanation has to reach the caller through error(), not just the fact of
  // failure.
  EXPECT_NE(catalog.error().find("\"uuid\" is required"), std::string::npos) << catalog.error();
}

TEST(Catalog, a_storage_taken_offline_is_no_source)
{
  // The set starts with pool-1 from make_set and gains pool-2 below, so a source remains once the
  // first is offline.
  VMware_Backup_Set set = make_set(unique("moved"), unique("moved"), "full", 100);
  Backup_Set_Storage second;
  second.pool_uuid = "pool-2";
  set.add_storage(second);
  commit(set);
  Value const offline = json("{\"state\": [\"offline\"]}");
  EXPECT_EQ(server->request("PUT", "/q4/r/catalog/sets/" + set.uuid + "/storages/pool-1", &offline, nullptr), 200);
  // A pool that holds no copy of the set gives 404; the update must not add a storage to it.
  EXPECT_EQ(server->request("PUT", "/q4/r/catalog/sets/" + set.uuid + "/storages/pool-9", &offline, nullptr), 404);
  Object const row = first_row("catalogs", filter_of({{"uuid", set.uuid}, {"cmode", "rb_orm_rows"}}));
  EXPECT_EQ(Backup_Set_Storage_Selector(row.at("storages").get_array(), Backup_Set_Storage_Selector::M_SOURCE).pool_uuid(),
            "pool-2");

  Log_Capture log;
  // One entry has a state but no pool and the other is a number. The selector must pass over both
  // and return an empty pool, without throwing.
  EXPECT_EQ(Backup_Set_Storage_Selector(json("[{\"state\": [\"online\"]}, 3]").get_array(), true).pool_uuid(), "");
  // The same storages gave pool-2 above, so the empty result here comes from the second argument,
  // which must select nothing when it is 7.
  EXPECT_EQ(Backup_Set_Storage_Selector(row.at("storages").get_array(), 7).pool_uuid(), "");
}

TEST(Catalog, the_servants_operator_needs_the_servers_access_key)
{
  VMware_Backup_Set set = make_set(unique("servant"), unique("servant"), "full", 100);
  // This operator is given the address and access key directly, while Catalog_Operator is
  // constructed without either. Both must reach the same catalogue.
  RESTful_Catalog_Operator servant("127.0.0.1", static_cast<uint16_t>(server->port()), false, server->access_key(), -1,
                                   -1);
  ASSERT_TRUE(servant.commit(set, true)) << servant.error();
  Value value;
  ASSERT_TRUE(servant.get_view("vmware", "restore", filter_of({{"uuid", set.uuid}, {"cmode", "rb_orm_rows"}}), value));
  EXPECT_EQ(uuids_of(value.get_obj().at("rows").get_array()), (std::vector<std::string>{set.uuid}));

  RESTful_Catalog_Operator stranger("127.0.0.1", static_cast<uint16_t>(server->port()), false, "wrong-key", -1, -1);
  Log_Capture log;
  EXPECT_FALSE(stranger.get_view("vmware", "restore", filter_of({{"uuid", set.uuid}}), value));
  EXPECT_NE(stranger.error().find("401"), std::string::npos) << stranger.error();
  // A fresh uuid is needed: the earlier one is already stored, so finding it would say nothing
  // about this commit. The check below reads through the other operator, which shows that the
  // refused set was not stored.
  set.uuid = unique("stranger");
  EXPECT_FALSE(stranger.commit(set, true));
  EXPECT_TRUE(view_uuids("catalogs", filter_of({{"uuid", set.uuid}})).empty());
}

// ---- instant-recovery and copy records

TEST(Instant_Recovery_Catalog, a_record_is_created_read_updated_and_deleted_by_its_id)
{
  // The record brings an id of 99 and a mount_state of 0. The id must be replaced by the server's
  // own, and the attributes are overwritten by the update further down.
  Object record = json("{\"uuid\": \"export-1\", \"user_uuid\": \"user-1\", \"instance\": \"vm-1\","
                       " \"extended_attrs\": {\"mount_state\": 0, \"esxi_moid\": \"host-1\"}, \"id\": 99}")
                      .get_obj();
  Value answer;
  ASSERT_TRUE(write_catalog("/q4/r/instant_recovery/catalogs", record, -1, -1, &answer));
  int64_t const id = answer.get_obj().at("id").get_int64();
  ASSERT_NE(id, 99) << "the server numbers its records";
  std::string const query = "id=" + std::to_string(id);

  // Two mounts that write the same keys are two mounts: each has its own
  // record, and the unmount of one leaves the other's.
  Value again;
  ASSERT_TRUE(write_catalog("/q4/r/instant_recovery/catalogs", record, -1, -1, &again));
  int64_t const second = again.get_obj().at("id").get_int64();
  EXPECT_NE(second, id);

  Value read;
  ASSERT_TRUE(read_first_catalog("/q4/r/instant_recovery/catalogs?" + query, read, 10, -1));
  EXPECT_EQ(read.get_obj().at("uuid").get_str(), "export-1");
  EXPECT_EQ(read.get_obj().at("id").get_int64(), id);

  // The update names user-2 while the record belongs to user-1. It is accepted, and the deletes
  // below check that it didn't change the owner.
  EXPECT_EQ(put("/q4/r/instant_recovery/catalogs", query,
                json("{\"state\": \"error\", \"uid\": \"user-2\", \"extended_attrs\": {\"mount_state\": 2}}")),
            200);
  ASSERT_TRUE(read_first_catalog("/q4/r/instant_recovery/catalogs?" + query, read, 10, -1));
  EXPECT_EQ(read.get_obj().at("state").get_str(), "error");
  // Attributes are replaced as a whole, not merged: esxi_moid is gone after an update that sent
  // mount_state alone. Top-level keys the update doesn't name, such as instance, keep their
  // values.
  EXPECT_EQ(json_spirit::write_string(read.get_obj().at("extended_attrs")), "{\"mount_state\":2}");
  EXPECT_EQ(read.get_obj().at("instance").get_str(), "vm-1");

  Log_Capture log;
  EXPECT_FALSE(delete_catalog("/q4/r/instant_recovery/catalogs?" + query, 10, -1)) << "the user must be named";
  ASSERT_TRUE(read_first_catalog("/q4/r/instant_recovery/catalogs?" + query, read, 10, -1));
  // Only the user who owns the record ("user_uuid") deletes it, whoever
  // last set its state.
  EXPECT_EQ(server->request("DELETE", "/q4/r/instant_recovery/catalogs?" + query + "&uid=user-2", nullptr, nullptr),
            403);
  // The request above pins the status to 403; this one checks that the client function reports the
  // same refusal as false. The record is then read again to show that neither attempt removed it.
  EXPECT_FALSE(delete_catalog("/q4/r/instant_recovery/catalogs?" + query + "&uid=user-2", 10, -1));
  ASSERT_TRUE(read_first_catalog("/q4/r/instant_recovery/catalogs?" + query, read, 10, -1));
  EXPECT_TRUE(delete_catalog("/q4/r/instant_recovery/catalogs?" + query + "&uid=user-1", 10, -1));
  EXPECT_FALSE(read_first_catalog("/q4/r/instant_recovery/catalogs?" + query, read, 10, -1));
  // Deleting a record that is already gone counts as a failure, even for its owner.
  EXPECT_FALSE(delete_catalog("/q4/r/instant_recovery/catalogs?" + query + "&uid=user-1", 10, -1));
  ASSERT_TRUE(read_first_catalog("/q4/r/instant_recovery/catalogs?id=" + std::to_string(second), read, 10, -1))
    << "the other mount's record stays";
  EXPECT_TRUE(delete_catalog("/q4/r/instant_recovery/catalogs?id=" + std::to_string(second) + "&uid=user-1", 10, -1));
}

TEST(Instant_Recovery_Catalog, malformed_requests_change_nothing)
{
  Value answer;
  // A real record is needed so that the faulty updates below have something they could damage.
  ASSERT_TRUE(write_catalog("/q4/r/instant_recovery/catalogs", json("{\"uuid\": \"export-2\", \"state\": \"ok\"}").get_obj(),
                            -1, -1, &answer));
  std::string const query = "id=" + std::to_string(answer.get_obj().at("id").get_int64());
  // The second case decodes to "1 OR 1=1" and must be refused whole, not read as the number 1
  // before the space. The cases that use the stored query aim at the existing record, so their
  // refusal comes from the body and not from an unknown id.
  struct Case
  {
    const char *what;
    const char *method;
    std::string query;
    Value body;
    int status;
  } const cases[] = {
    {"a body that is an array", "POST", "", Value(Array()), 400},
    {"an id that is no number", "GET", "id=1%20OR%201=1", Value(), 400},
    {"a negative id", "GET", "id=-1", Value(), 400},
    {"an update without id", "PUT", "", json("{\"state\": \"x\"}"), 400},
    {"an update of another key", "PUT", query, json("{\"uuid\": \"stolen\"}"), 400},
    {"a numeric state", "PUT", query, json("{\"state\": 3}"), 400},
    {"attributes that are a string", "PUT", query, json("{\"extended_attrs\": \"x\"}"), 400},
    {"an unknown record", "PUT", "id=999999", json("{\"state\": \"x\"}"), 404},
    {"a delete without id", "DELETE", "uid=u", Value(), 400},
  };
  for (const Case &c : cases)
  {
    // An empty query leaves out the question mark, and a null body is sent as no body at all, so
    // the GET and DELETE cases go out without one.
    std::string const path = "/q4/r/instant_recovery/catalogs" + (c.query.empty() ? "" : "?" + c.query);
    EXPECT_EQ(server->request(c.method, path, c.body.is_null() ? nullptr : &c.body, nullptr), c.status) << c.what;
  }
  Value read;
  ASSERT_TRUE(read_first_catalog("/q4/r/instant_recovery/catalogs?" + query, read, 10, -1));
  // Two of the refused updates tried to change uuid and state, so these two fields would show a
  // change made before the refusal.
  EXPECT_EQ(read.get_obj().at("uuid").get_str(), "export-2");
  EXPECT_EQ(read.get_obj().at("state").get_str(), "ok");
}

TEST(Copies, a_copy_record_reads_back_by_uuid)
{
  Value const copy = json("{\"uuid\": \"copy-1\", \"pool_uuid\": \"pool-1\", \"filesystem\": \"fs-1\","
                          " \"snapshot_uuid\": \"snap-1\", \"job_uuid\": \"job-1\"}");
  ASSERT_EQ(server->request("POST", "/q4/r/v2/cdm/copies", &copy, nullptr), 201);
  Value const nameless = json("{\"pool_uuid\": \"pool-1\"}");
  // A copy is looked up by its uuid, so a record without one is refused.
  EXPECT_EQ(server->request("POST", "/q4/r/v2/cdm/copies", &nameless, nullptr), 400);
  Value read;
  ASSERT_TRUE(read_first_catalog("/q4/r/v2/cdm/copies?uuid=copy-1", read, -1, -1));
  // Comparing the whole text shows that the record comes back with nothing added or dropped,
  // unlike the instant-recovery records, which gain an id from the server.
  EXPECT_EQ(json_spirit::write_string(read), json_spirit::write_string(copy));
  Log_Capture log;
  EXPECT_FALSE(read_first_catalog("/q4/r/v2/cdm/copies?uuid=copy-2", read, -1, -1));
}
