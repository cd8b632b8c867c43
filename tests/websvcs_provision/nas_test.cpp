// NFS datastores added to and removed from hosts, and searches through a
// host's datastore browser. The simulator has no NFS: an export is a local
// directory, which then holds the datastore's files.

#include "provision_fixture.h"

#include <set>
#include <tuple>

using namespace provision_test;

namespace
{
// Fills the five fields that the tests vary or rely on and leaves the rest of NAS_Datastore at its
// defaults. The mount point is a local path on the loopback host, so a test can write into dir
// directly and expect the datastore to show the files.
NAS_Datastore export_of(const std::string &dir, const std::string &name, bool nfsv3 = true, bool readonly = false)
{
  NAS_Datastore conf;
  conf.host = "127.0.0.1";
  conf.mountpoint = dir;
  conf.datastore_name = name;
  conf.nfsv3 = nfsv3;
  conf.readonly = readonly;
  return conf;
}

// Matches host_moid against the key of each mount entry and returns that entry's access mode. The
// two bracketed results cannot be mistaken for a mode such as "readWrite", and they tell an
// unreadable mount list from a list that lacks the host.
std::string mount_mode(WebService_Util &ws, const std::string &ds_moid, const std::string &host_moid)
{
  // A dynamic_cast of a null pointer gives null, so a property that could not be read and one of
  // an unexpected class both take the branch below.
  auto *mounts = dynamic_cast<ns1__ArrayOfDatastoreHostMount *>(property(ws, "Datastore", ds_moid, "host"));
  if (mounts == nullptr)
    return "<no mounts>";
  for (ns1__DatastoreHostMount *mount : mounts->DatastoreHostMount)
    if (mount != nullptr && mount->key != nullptr && mount->key->__item == host_moid && mount->mountInfo != nullptr)
      return mount->mountInfo->accessMode;
  return "<not mounted>";
}

// Passes the name to the query and then compares it exactly, so the answer does not depend on how
// loosely the query matches names. A failed query also counts as not listed.
bool listed_on_host(WebService_Util &ws, const std::string &host_moid, const std::string &name)
{
  json_spirit::Array rows;
  if (!ws.get_datastore_list("HostSystem", host_moid, rows, name.c_str()))
    return false;
  for (const json_spirit::Value &row : rows)
    if (row.get_obj().at("name").get_str() == name)
      return true;
  return false;
}

// (file, type, size) of every entry.
typedef std::tuple<std::string, std::string, int64_t> Entry;
// Collects into a set because the order of search results is not part of what the tests expect.
// Equal entries would collapse into one.
std::set<Entry> entries(const json_spirit::Array &results)
{
  std::set<Entry> found;
  for (const json_spirit::Value &value : results)
  {
    const json_spirit::Object &entry = value.get_obj();
    // Together with the three lookups below, this pins an entry to exactly the members file, type
    // and size.
    EXPECT_EQ(3u, entry.size());
    found.insert(Entry(entry.at("file").get_str(), entry.at("type").get_str(), entry.at("size").get_int64()));
  }
  return found;
}
}

// Takes the four combinations of protocol version and access mode through a whole life: mount,
// describe, list, browse, remove. The type and mode columns are what the server must report back
// for the two flags.
TEST(Nas_Datastores, Added_Described_And_Removed)
{
  auto ws = login(vcenter());
  std::string const host = moid_of(*ws, "HostSystem", "DC0_H0");
  struct Case
  {
    bool nfsv3;
    bool readonly;
    std::string type;
    std::string mode;
  };
  const Case cases[] = {
    {true, false, "NFS", "readWrite"},
    {true, true, "NFS", "readOnly"},
    {false, false, "NFS41", "readWrite"},
    {false, true, "NFS41", "readOnly"},
  };
  int n = 0;
  for (const Case &c : cases)
  {
    // Gives nfs_case_1 to nfs_case_4. The simulator is shared by the tests of the executable, so a
    // name of its own keeps a case from colliding with one that stopped before its removal.
    std::string const name = "nfs_case_" + std::to_string(++n);
    SCOPED_TRACE(name);
    std::string const dir = temp_dir(name);
    std::string moid;
    ASSERT_TRUE(ws->add_nas_datastore(host, export_of(dir, name, c.nfsv3, c.readonly), moid));
    ASSERT_FALSE(moid.empty());

    json_spirit::Value const description = ws->dump_datastore_info(moid);
    // get_obj() needs an object value, and dump_datastore_info gives a null value for an unknown
    // datastore, so the type is asserted before the members are read.
    ASSERT_EQ(json_spirit::obj_type, description.type());
    const json_spirit::Object &object = description.get_obj();
    EXPECT_EQ(name, object.at("name").get_str());
    EXPECT_EQ(c.type, object.at("type").get_str());
    ASSERT_TRUE(object.count("nas_info"));
    const json_spirit::Object &nas = object.at("nas_info").get_obj();
    EXPECT_EQ("127.0.0.1", nas.at("remoteHost").get_str());
    EXPECT_EQ(dir, nas.at("remotePath").get_str());
    EXPECT_EQ(c.type, nas.at("type").get_str());
    EXPECT_TRUE(ws->is_nfs_datastore(moid));
    EXPECT_EQ(c.mode, mount_mode(*ws, moid, host));
    std::vector<std::string> hosts;
    ASSERT_TRUE(ws->get_datastore_hosts(moid, hosts));
    // Comparing whole vectors checks both that this host is there and that no other host is.
    EXPECT_EQ(std::vector<std::string>{host}, hosts);
    EXPECT_TRUE(listed_on_host(*ws, host, name));

    // Files written into the export are the datastore's.
    ASSERT_TRUE(write_file(dir + "/seen.txt", "abc"));
    json_spirit::Array found;
    ASSERT_TRUE(ws->search_datastore(host, "[" + name + "]", "seen.txt", false, true, found));
    // The three bytes of "abc" give size 3, and the absolute form of the search puts the "[name] "
    // prefix before the file name.
    EXPECT_EQ(std::set<Entry>({Entry("[" + name + "] seen.txt", "file", 3)}), entries(found));

    // This host is the sole one with the mount, so removing it there makes the datastore object
    // itself disappear and its description turns null.
    ASSERT_TRUE(ws->remove_datastore(host, moid));
    EXPECT_FALSE(listed_on_host(*ws, host, name));
    EXPECT_EQ(json_spirit::null_type, ws->dump_datastore_info(moid).type());
    EXPECT_TRUE(file_exists(dir + "/seen.txt")) << "removing a datastore keeps the export's files";
  }
}

// Sends the same call to a server of the default version and to one that reports 5.5. The client
// has to leave remoteHostNames out for the older one, so the names column is the expected count
// both on the wire and in the object read back.
TEST(Nas_Datastores, Remote_Host_Names_From_6_0_On)
{
  struct Case
  {
    Vcsim_Process *sim;
    size_t names;
  };
  const Case cases[] = {{&vcenter(), 1}, {&old_vcenter(), 0}};
  for (const Case &c : cases)
  {
    auto ws = login(*c.sim);
    std::string const host = moid_of(*ws, "HostSystem", "DC0_H0");
    std::string const dir = temp_dir("names");
    std::string moid;
    // Declared after ws so that it is destroyed first: its destructor writes the old send hook
    // back into the client's SOAP context, which must still exist then.
    Wire_Capture wire(*ws);
    ASSERT_TRUE(ws->add_nas_datastore(host, export_of(dir, "nfs_names"), moid));
    std::vector<std::string> const sent = wire.requests("CreateNasDatastore");
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(c.names, count_of(sent[0], "<ns1:remoteHostNames>127.0.0.1</ns1:remoteHostNames>")) << sent[0];
    // export_of sets no credentials, so neither element may appear in the request, not even empty.
    EXPECT_EQ(0u, count_of(sent[0], "userName"));
    EXPECT_EQ(0u, count_of(sent[0], "password"));
    auto *info = dynamic_cast<ns1__NasDatastoreInfo *>(property(*ws, "Datastore", moid, "info"));
    ASSERT_NE(nullptr, info);
    ASSERT_NE(nullptr, info->nas);
    EXPECT_EQ(c.names, info->nas->remoteHostNames.size());
    EXPECT_TRUE(ws->remove_datastore(host, moid));
  }
}

// The same export under the same name, mounted by a second host, must yield the moid of the first
// mount. The datastore object then lives until its last host lets go of it.
TEST(Nas_Datastores, One_Export_Mounted_By_Two_Hosts)
{
  auto ws = login(vcenter());
  std::string const first = moid_of(*ws, "HostSystem", "DC0_C0_H0");
  std::string const second = moid_of(*ws, "HostSystem", "DC0_C0_H1");
  std::string const dir = temp_dir("shared");
  NAS_Datastore const conf = export_of(dir, "nfs_shared");

  std::string moid, again;
  ASSERT_TRUE(ws->add_nas_datastore(first, conf, moid));
  ASSERT_TRUE(ws->add_nas_datastore(second, conf, again));
  EXPECT_EQ(moid, again);
  std::vector<std::string> hosts;
  ASSERT_TRUE(ws->get_datastore_hosts(moid, hosts));
  // Compared as sets, since the order in which the two hosts are reported does not matter here.
  EXPECT_EQ(std::set<std::string>({first, second}), std::set<std::string>(hosts.begin(), hosts.end()));

  ASSERT_TRUE(ws->remove_datastore(first, moid));
  // The vector still holds both hosts from the call above, so the comparison below also shows that
  // get_datastore_hosts replaces the old content instead of appending to it.
  ASSERT_TRUE(ws->get_datastore_hosts(moid, hosts));
  EXPECT_EQ(std::vector<std::string>{second}, hosts);
  EXPECT_FALSE(listed_on_host(*ws, first, "nfs_shared"));
  EXPECT_TRUE(listed_on_host(*ws, second, "nfs_shared"));

  // The second host held the last mount, so now the object goes too, unlike after the first
  // removal.
  ASSERT_TRUE(ws->remove_datastore(second, moid));
  EXPECT_EQ(json_spirit::null_type, ws->dump_datastore_info(moid).type());
}

TEST(Nas_Datastores, Refused)
{
  auto ws = login(vcenter());
  std::string const host = moid_of(*ws, "HostSystem", "DC0_H0");
  std::string const other_host = moid_of(*ws, "HostSystem", "DC0_C0_H2");
  std::string const dir = temp_dir("refused");
  std::string mounted;
  // This mount is what the "name taken" and "export mounted" cases collide with, so it has to
  // succeed before they run.
  ASSERT_TRUE(ws->add_nas_datastore(host, export_of(dir, "nfs_refused"), mounted));

  struct Case
  {
    std::string what;
    std::string host;
    NAS_Datastore conf;
    std::string line;
  };
  // Each conflict is provoked alone: "name taken" pairs the used name with another directory,
  // "export mounted" pairs the used directory with another name. The "missing" subdirectory is not
  // created, and the unknown host already fails while its configManager is read.
  const Case cases[] = {
    {"no such export", host, export_of(dir + "/missing", "nfs_missing"), "Failed to call CreateNasDatastore"},
    {"name taken on the host", host, export_of(temp_dir("other"), "nfs_refused"), "DuplicateName"},
    {"export mounted on the host", host, export_of(dir, "nfs_again"), "AlreadyExists"},
    {"unknown host", "host-404", export_of(dir, "nfs_nowhere"), "Failed to get dynamic property configManager"},
  };
  for (const Case &c : cases)
  {
    Log_Capture log;
    // A marker value, to show that a refused mount leaves the output argument as it was.
    std::string moid = "unchanged";
    EXPECT_FALSE(ws->add_nas_datastore(c.host, c.conf, moid)) << c.what;
    EXPECT_EQ("unchanged", moid) << c.what;
    EXPECT_TRUE(log.contains(c.line)) << c.what << "\n" << log.dump();
  }

  Log_Capture log;
  EXPECT_FALSE(ws->remove_datastore(host, "datastore-404"));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to call RemoveDatastore")) << log.dump();
  EXPECT_FALSE(ws->remove_datastore(other_host, mounted)) << "not mounted there";
  EXPECT_FALSE(ws->remove_datastore("host-404", mounted));
  // Succeeds after three refused removals, which shows that none of them took the real mount away.
  EXPECT_TRUE(ws->remove_datastore(host, mounted));

  // A client that was not logged in; both calls must return false instead of trying to reach a
  // server.
  WebService_Util offline;
  std::string moid;
  EXPECT_FALSE(offline.add_nas_datastore(host, export_of(dir, "nfs_offline"), moid));
  EXPECT_FALSE(offline.remove_datastore(host, mounted));
}

// Mounts a directory with one file of several kinds and compares what the browser reports for
// different paths, patterns and flags. Every case runs twice: through search_datastore_files,
// which takes the recursion flag, and through the method that flag stands for.
TEST(Datastore_Search, Entries_By_Path_Pattern_And_Depth)
{
  auto ws = login(vcenter());
  std::string const host = moid_of(*ws, "HostSystem", "DC0_H0");
  std::string const dir = temp_dir("search");
  // The contents matter by their length alone: "0123456789" must be reported as size 10, and the
  // empty file as size 0.
  const std::pair<std::string, std::string> files[] = {
    {"vm1/vm1.vmx", "0123456789"}, {"vm1/vm1.vmdk", "disk"}, {"vm1/vm1.nvram", "nvram"},
    {"vm1/vmware.log", "log"}, {"vm1/vm1-Snapshot1.vmsn", "snap"}, {"vm1/empty.txt", ""},
    {"tpl/tpl.vmtx", "template"}, {"iso/cd.iso", "isoiso"}, {"floppy.img", "fl"}, {"notes.txt", "n"},
  };
  for (const auto &file : files)
  {
    // Creates the parent folder first, because opening a file for writing does not create
    // directories. "vm1/vm1.vmx" needs "vm1", while "notes.txt" has no slash and goes straight
    // into the root.
    if (file.first.find('/') != std::string::npos)
      make_dirs(dir + "/" + file.first.substr(0, file.first.rfind('/')));
    ASSERT_TRUE(write_file(dir + "/" + file.first, file.second));
  }
  std::string moid;
  ASSERT_TRUE(ws->add_nas_datastore(host, export_of(dir, "search_ds"), moid));

  struct Case
  {
    std::string what;
    std::string path;
    std::string pattern;
    bool query_folder;
    bool absolute;
    bool recursion;
    std::set<std::string> files; // "file type size"; a folder's size is the file system's
  };
  // Turns an entry into one line, so ("notes.txt", "file", 1) becomes "notes.txt file 1". A
  // folder's line stops after its type, since its size differs between file systems.
  auto text = [](const std::set<Entry> &found) {
    std::set<std::string> lines;
    for (const Entry &e : found)
      lines.insert(std::get<0>(e) + " " + std::get<1>(e) + (std::get<1>(e) == "folder" ? "" : " " + std::to_string(std::get<2>(e))));
    return lines;
  };
  // Without recursion the root shows folders beside files; with query_folder set, folders alone.
  // Searches below the root report paths relative to the datastore, such as "vm1/vm1.vmx", or the
  // bare name when absolute is false. No folder name has a dot, and none is expected for "*.*".
  const Case cases[] = {
    {"root, names", "[search_ds]", "*", false, false, false,
     {"vm1 folder", "tpl folder", "iso folder", "floppy.img floppy 2", "notes.txt file 1"}},
    {"root, absolute", "[search_ds]", "*", false, true, false,
     {"[search_ds] vm1 folder", "[search_ds] tpl folder", "[search_ds] iso folder", "[search_ds] floppy.img floppy 2",
      "[search_ds] notes.txt file 1"}},
    {"folders only", "[search_ds]", "*", true, true, false,
     {"[search_ds] vm1 folder", "[search_ds] tpl folder", "[search_ds] iso folder"}},
    {"configurations below", "[search_ds]", "*.vmx", false, true, true, {"[search_ds] vm1/vm1.vmx config 10"}},
    {"every kind below", "[search_ds]", "*.*", false, true, true,
     {"[search_ds] vm1/vm1.vmx config 10", "[search_ds] vm1/vm1.vmdk disk 4", "[search_ds] vm1/vm1.nvram nvram 5",
      "[search_ds] vm1/vmware.log log 3", "[search_ds] vm1/vm1-Snapshot1.vmsn snapshot 4",
      "[search_ds] vm1/empty.txt file 0", "[search_ds] tpl/tpl.vmtx file 8", "[search_ds] iso/cd.iso iso 6",
      "[search_ds] floppy.img floppy 2", "[search_ds] notes.txt file 1"}},
    {"one folder", "[search_ds] vm1", "*.nvram", false, true, false, {"[search_ds] vm1/vm1.nvram nvram 5"}},
    {"folder path ending in /", "[search_ds] vm1/", "vm1.vmx", false, true, false, {"[search_ds] vm1/vm1.vmx config 10"}},
    {"one folder, names", "[search_ds] iso", "*", false, false, false, {"cd.iso iso 6"}},
    {"nothing matches", "[search_ds]", "*.xyz", false, true, true, {}},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    // Starts with a string entry. If the search kept it, entries() would fail on it, because it
    // reads every value as an object.
    json_spirit::Array results{json_spirit::Value("cleared")};
    ASSERT_TRUE(ws->search_datastore_files(host, c.path, c.pattern, c.query_folder, c.absolute, c.recursion, results));
    EXPECT_EQ(c.files, text(entries(results)));

    json_spirit::Array direct;
    ASSERT_TRUE(c.recursion ? ws->search_datastore_sub_folders(host, c.path, c.pattern, c.query_folder, c.absolute, direct)
                            : ws->search_datastore(host, c.path, c.pattern, c.query_folder, c.absolute, direct));
    // Compares full tuples, so folder sizes, which the text form drops, must agree here as well.
    EXPECT_EQ(entries(results), entries(direct));
  }

  Log_Capture log;
  // Filled beforehand again, to show that a failed search empties the output too.
  json_spirit::Array results{json_spirit::Value("cleared")};
  EXPECT_FALSE(ws->search_datastore(host, "[search_ds] nowhere", "*", false, true, results));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to execute search task.")) << log.dump();
  EXPECT_TRUE(results.empty());
  EXPECT_FALSE(ws->search_datastore_sub_folders(host, "[no_such_ds]", "*", false, true, results));
  EXPECT_FALSE(ws->search_datastore("host-404", "[search_ds]", "*", false, true, results));
  // A null task reference must be caught and logged before anything is read through it.
  EXPECT_FALSE(ws->get_search_result(nullptr, true, results));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "moref is NULL")) << log.dump();

  ASSERT_TRUE(ws->remove_datastore(host, moid));
}

// Searches a datastore that the host already has, with a file written straight into the directory
// behind it. The file lies one folder below the search root, so it is found through recursion and
// reported as "esx_search/a.vmx" with the 3 bytes of its content.
TEST(Datastore_Search, On_A_Standalone_Host)
{
  Vcsim_Process &sim = esx();
  auto ws = login(sim);
  std::string const host = moid_of(*ws, "HostSystem", "localhost.localdomain");
  std::string const dir = sim.datastore_dir("LocalDS_0");
  make_dirs(dir + "/esx_search");
  ASSERT_TRUE(write_file(dir + "/esx_search/a.vmx", "vmx"));
  json_spirit::Array results;
  ASSERT_TRUE(ws->search_datastore_files(host, "[LocalDS_0]", "a.vmx", false, true, true, results));
  EXPECT_EQ(std::set<Entry>({Entry("[LocalDS_0] esx_search/a.vmx", "config", 3)}), entries(results));
}
