// Disks of the simulator's machines read, written and queried through VDDK
// session, connection and handle over the library built in vddk/.

#include "vddk_fixture.h"

#include "vmware/common/vmware_tls_trust.h"
#include "vmware/servant/vddk_connection.h"
#include "vmware/servant/vddk_handle.h"
#include "vmware/servant/vddk_session.h"

#include "support/log_capture.h"

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <thread>

// Lets EXPECT_EQ compare two Blocks element by element. It stands outside the unnamed namespace
// because the library's templates would not find it there.
bool operator==(const Block &a, const Block &b)
{
  return a.offset == b.offset && a.length == b.length;
}

namespace
{
// Open flag for reading; the tests that write pass 0 or 1 instead.
const int READ_ONLY = 4;

// The whole disk read through the handle in pieces of varying size.
std::string read_all(Disk_Handle &handle, uint64_t sectors)
{
  // The steps add up to 2197 sectors, so reads start at 0, 1, 8, 136 and 2184, then at 2197 and so
  // on, mostly off any round boundary. After four rounds and three more steps the start is 8924,
  // and the next read is cut from 2048 to the last 1319 sectors. A failed read returns an empty
  // string.
  std::string bytes;
  const uint64_t steps[] = {1, 7, 128, 2048, 13};
  std::vector<uint8_t> buffer(2048 * 512);
  for (uint64_t start = 0, i = 0; start < sectors; ++i)
  {
    uint64_t const count = std::min(steps[i % 5], sectors - start);
    if (!handle.read(start, count, buffer.data()))
      return std::string();
    bytes.append(reinterpret_cast<const char *>(buffer.data()), count * 512);
    start += count;
  }
  return bytes;
}

// The chunks of chunk_bytes that any data range touches, plus the tail
// shorter than a chunk, sorted and merged.
Blocks expected_allocated(uint64_t chunk_bytes)
{
  Blocks blocks;
  // The end of the last whole chunk. With 65536-byte chunks the disk of 5244416 bytes has 80 of
  // them, so whole is 5242880 and the tail 1536 bytes. With chunks of 64 MiB whole is 0 and the
  // entire disk is tail.
  uint64_t const whole = vddk_test::DISK_BYTES / chunk_bytes * chunk_bytes;
  // Each range is rounded down to its chunk and followed to its end. For 65536-byte chunks, the
  // 70000 bytes at 196613 end at 266613 and so touch chunks 3 and 4. The range at the end of the
  // disk starts behind whole and adds nothing here; the tail block covers it.
  for (const Disk_Range &range : vddk_test::disk_ranges())
    for (uint64_t chunk = range.offset / chunk_bytes * chunk_bytes; chunk < range.offset + range.length && chunk < whole;
         chunk += chunk_bytes)
      blocks.emplace_back(chunk, chunk_bytes);
  // The tail counts as allocated whether or not it holds data, since a query reports whole chunks
  // only.
  if (whole < vddk_test::DISK_BYTES)
    blocks.emplace_back(whole, vddk_test::DISK_BYTES - whole);
  // Ranges may share a chunk: with 1 MiB chunks the first three all touch chunk 0, which is then
  // listed three times. Merging folds such repeats and neighbours into one block.
  sort_and_merge(blocks);
  return blocks;
}

// A newline at the end of the file adds no empty line, which the exact line count in the access
// test depends on.
std::vector<std::string> read_lines(const std::string &path)
{
  std::vector<std::string> lines;
  std::istringstream text(read_file(path));
  for (std::string line; std::getline(text, line);)
    lines.push_back(line);
  return lines;
}
}

TEST_F(VDDK_Disk_Test, ReadsEqualTheFlatFileInEveryRelease)
{
  for (const VM_Version &version : {VDDK_60, VDDK_65, VDDK_67, VDDK_70, VDDK_80})
  {
    SCOPED_TRACE(version.to_string());
    // load() unloads the previous release before it binds the next. By then the session,
    // connection and handle of the previous pass are gone, as they are local to the loop body.
    ASSERT_TRUE(load(version));
    Log_Capture log;
    auto session = std::make_shared<VDDK_Session>(login(), version);
    // The constructor has already fetched and checked the certificate, so the thumbprint is known
    // before any connection is opened.
    EXPECT_EQ(sim().thumbprint(), session->thumb_print());
    // The zero means no snapshot, and the flag after the machine's uuid is false in the tests that
    // write.
    VDDK_Connection_var connection = session->open(machine_.uuid.c_str(), true, 0, "nbd");
    ASSERT_TRUE(connection) << log.dump();
    VDDK_Handle_var handle = connection->open(machine_.disk_name.c_str(), READ_ONLY);
    ASSERT_TRUE(handle) << log.dump();
    EXPECT_TRUE(*handle);
    EXPECT_STREQ("nbd", handle->get_transport_mode());
    EXPECT_TRUE(read_all(*handle, vddk_test::DISK_SECTORS) == flat_bytes());
    // The library saw the machine by its managed-object id.
    EXPECT_TRUE(log.contains("VDDK|VixDiskLib: connected to 127.0.0.1 for moref=vm-")) << log.dump();
  }
}

TEST_F(VDDK_Disk_Test, AllocatedBlocksAreTheChunksHoldingDataAndTheTail)
{
  ASSERT_TRUE(load(VDDK_67));
  auto session = std::make_shared<VDDK_Session>(login(), VDDK_67);
  VDDK_Connection_var connection = session->open(machine_.uuid.c_str(), true, 0, "nbd");
  ASSERT_TRUE(connection);
  VDDK_Handle_var handle = connection->open(machine_.disk_name.c_str(), READ_ONLY);
  ASSERT_TRUE(handle);
  // The smallest and largest chunk sizes allowed, with one between them. At 131072 sectors a chunk
  // is larger than the disk, so the answer is a single tail block.
  for (unsigned int sectors_per_chunk : {128u, 2048u, 131072u})
  {
    SCOPED_TRACE(sectors_per_chunk);
    Blocks blocks;
    ASSERT_TRUE(handle->query_allocated_blocks(vddk_test::DISK_BYTES, sectors_per_chunk, blocks));
    // Both sides are brought to the same sorted and merged form, so the comparison doesn't depend
    // on how the query splits neighbouring chunks.
    sort_and_merge(blocks);
    EXPECT_EQ(expected_allocated(sectors_per_chunk * 512ull), blocks);
  }

  // Every byte outside the allocated blocks is zero.
  Blocks blocks;
  ASSERT_TRUE(handle->query_allocated_blocks(vddk_test::DISK_BYTES, 128, blocks));
  // The reported blocks are blanked in a copy of the flat file. A non-zero byte that remains was
  // data the query failed to report, which a backup built on the query would lose.
  std::string bytes = flat_bytes();
  for (const Block &block : blocks)
    std::memset(&bytes[block.offset], 0, block.length);
  EXPECT_EQ(std::string(bytes.size(), '\0'), bytes);

  // 64 and 262144 are powers of two just outside the limits, 96 is too small and no power of two,
  // and 0 is the empty case.
  for (unsigned int invalid : {64u, 0u, 96u, 262144u})
  {
    Log_Capture log;
    EXPECT_FALSE(handle->query_allocated_blocks(vddk_test::DISK_BYTES, invalid, blocks));
    EXPECT_TRUE(log.contains(LM_ERROR, "VMware query allocated blocks chunk size " + std::to_string(invalid) +
                                           " invalid, must be a power of 2 and between 128 and 131072.\n"))
        << log.dump();
  }
}

TEST_F(VDDK_Disk_Test, ADiskThatNeedsRepairIsRepairedOnceAndOpened)
{
  // The knob takes the path inside the datastore, without the bracketed datastore name.
  ASSERT_TRUE(load(VDDK_80, {"kestrum.needsRepair = " + get_disk_path(machine_.disk_name)}));
  auto session = std::make_shared<VDDK_Session>(login(), VDDK_80);
  VDDK_Connection_var connection = session->open(machine_.uuid.c_str(), true, 0, "nbdssl");
  ASSERT_TRUE(connection);
  // Starts after the connection is made, so the count below covers only the opening of the disk.
  Log_Capture log;
  VDDK_Handle_var handle = connection->open(machine_.disk_name.c_str(), READ_ONLY);
  ASSERT_TRUE(handle) << log.dump();
  // The first attempt logs the error; the one after the repair succeeds and logs none, so a count
  // of one shows that the repair was enough.
  EXPECT_EQ(1u, log.count("Failed to open disk, VM=" + machine_.uuid + ", vix_error=16006, err_msg=The disk needs repair\n"));
  EXPECT_TRUE(log.contains("VDDK|VixDiskLib: repaired " + machine_.disk_name));
  EXPECT_TRUE(read_all(*handle, vddk_test::DISK_SECTORS) == flat_bytes());
}

TEST_F(VDDK_Disk_Test, ADiskThatStaysBrokenAfterRepairFailsWithTheRepairError)
{
  std::string const name = get_disk_path(machine_.disk_name);
  ASSERT_TRUE(load(VDDK_67, {"kestrum.needsRepair = " + name, "kestrum.repairFails = " + name}));
  auto session = std::make_shared<VDDK_Session>(login(), VDDK_67);
  VDDK_Connection_var connection = session->open(machine_.uuid.c_str(), true, 0, "nbd");
  ASSERT_TRUE(connection);
  // The handle is made directly because connection->open returns an empty pointer on failure, and
  // then error() could not be asked.
  auto handle = std::make_shared<VDDK_Handle>(connection);
  Log_Capture log;
  EXPECT_FALSE(handle->open(machine_.disk_name.c_str(), READ_ONLY));
  EXPECT_EQ(static_cast<VixError>(VIX_E_DISK_NEEDS_REPAIR), handle->error());
  // Two messages here, against one when the repair works. The count also shows that the handle
  // doesn't go on repairing and reopening.
  EXPECT_EQ(2u, log.count("Failed to open disk, VM=" + machine_.uuid + ", vix_error=16006"));
  EXPECT_FALSE(*handle);
}

TEST_F(VDDK_Disk_Test, TheFirstUsableTransportOfTheListServes)
{
  // Each row gives the transports switched off in the library, the list requested and the mode
  // expected. With san and hotadd disabled, the list san:hotadd:nbdssl:nbd falls through to
  // nbdssl, the first entry left.
  struct Case
  {
    std::string disabled;
    std::string list;
    std::string mode; // empty: no mode is usable
  } const cases[] = {
      {"", "san:hotadd:nbdssl:nbd", "san"},
      {"san:hotadd", "san:hotadd:nbdssl:nbd", "nbdssl"},
      {"hotadd", "hotadd:nbd", "nbd"},
      // Only exactly "nas" means local files; a longer list goes to the library.
      {"", "nas:nbd", "nbd"},
      {"hotadd", "file:hotadd", ""},
      {"nbd:nbdssl", "nbd:nbdssl", ""},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.disabled + " / " + c.list);
    // The knob is set through load(), so the library is loaded again for each row.
    ASSERT_TRUE(load(VDDK_70, {"kestrum.disableTransports = " + c.disabled}));
    auto session = std::make_shared<VDDK_Session>(login(), VDDK_70);
    VDDK_Connection_var connection = session->open(machine_.uuid.c_str(), true, 0, c.list);
    // Connecting succeeds even when no transport can serve; the lack of one only shows when a disk
    // is opened.
    ASSERT_TRUE(connection);
    Log_Capture log;
    VDDK_Handle_var handle = connection->open(machine_.disk_name.c_str(), READ_ONLY);
    if (c.mode.empty())
    {
      // connection->open logs twice on failure: the library's error with its code, then a line
      // naming the disk and the machine.
      EXPECT_FALSE(handle);
      EXPECT_TRUE(log.contains(LM_ERROR, "Failed to open disk, VM=" + machine_.uuid + ", vix_error=16053, err_msg="))
          << log.dump();
      EXPECT_TRUE(log.contains(LM_ERROR, "Failed to open disk " + machine_.disk_name + " of VM " + machine_.uuid));
      continue;
    }
    ASSERT_TRUE(handle) << log.dump();
    EXPECT_EQ(c.mode, handle->get_transport_mode());
  }
}

TEST_F(VDDK_Disk_Test, ManyThreadsReadOneConnectionEachWithItsOwnHandle)
{
  ASSERT_TRUE(load(VDDK_67));
  auto session = std::make_shared<VDDK_Session>(login(), VDDK_67);
  VDDK_Connection_var connection = session->open(machine_.uuid.c_str(), true, 0, "nbd");
  ASSERT_TRUE(connection);
  std::string const expected = flat_bytes();
  const int threads = 8;
  // All handles are opened here, before a thread starts, so the threads share the connection only
  // for reading.
  std::vector<VDDK_Handle_var> handles;
  for (int i = 0; i < threads; ++i)
  {
    handles.push_back(connection->open(machine_.disk_name.c_str(), READ_ONLY));
    ASSERT_TRUE(handles.back());
  }
  // The readers only count failures, and the main thread judges the total once they have all been
  // joined.
  std::atomic<int> mismatches(0);
  std::vector<std::thread> readers;
  // The index is captured by value because the loop goes on changing it while the threads run; the
  // rest is captured by reference and outlives them through the joins below.
  for (int i = 0; i < threads; ++i)
    readers.emplace_back([&, i] {
      // Each reader walks the whole disk from its own starting point, in
      // steps of 3 sectors, so every pair of readers overlaps.
      std::vector<uint8_t> buffer(3 * 512);
      for (uint64_t n = 0; n < vddk_test::DISK_SECTORS / 3; ++n)
      {
        // The remainder keeps start at 10239 or less, so three sectors always fit into the 10243
        // of the disk. Reader 7 begins at sector 8981 and after 420 steps wraps to sector 1, since
        // 8981 + 1260 is 10241 and the divisor is 10240.
        uint64_t const start = (n * 3 + static_cast<uint64_t>(i) * 1283) % (vddk_test::DISK_SECTORS - 3);
        if (!handles[i]->read(start, 3, buffer.data()) ||
            std::memcmp(buffer.data(), expected.data() + start * 512, buffer.size()) != 0)
          ++mismatches;
      }
    });
  for (std::thread &reader : readers)
    reader.join();
  EXPECT_EQ(0, mismatches.load());
}

TEST_F(VDDK_Disk_Test, WritesLandInTheFlatFileAndZerosKeepHolesHoles)
{
  ASSERT_TRUE(load(VDDK_67));
  auto session = std::make_shared<VDDK_Session>(login(), VDDK_67);
  // False asks for a connection that can write.
  VDDK_Connection_var connection = session->open(machine_.uuid.c_str(), false, 0, "nbd");
  ASSERT_TRUE(connection);
  VDDK_Handle_var handle = connection->open(machine_.disk_name.c_str(), 1);
  ASSERT_TRUE(handle);
  std::string const flat = flat_path_of(machine_.descriptor);
  struct stat before;
  // Taken before the first write, so that the growth of the allocated space can be measured.
  ASSERT_EQ(0, ::stat(flat.c_str(), &before));

  std::vector<uint8_t> zeros(2048 * 512, 0);
  EXPECT_TRUE(handle->write(6144, 2048, zeros.data())); // 3 MiB to 4 MiB: a hole
  std::vector<uint8_t> data(5 * 512, 0xA5);
  EXPECT_TRUE(handle->write(101, 5, data.data()));
  struct stat after;
  ASSERT_EQ(0, ::stat(flat.c_str(), &after));
  // On Linux st_blocks counts units of 512 bytes, so storing the 1 MiB of zeros would add 2048.
  // The five data sectors cover bytes 51712 to 54271, which touch two 4 KiB pages and account for
  // up to 16 units.
  EXPECT_LE(after.st_blocks, before.st_blocks + 16); // one 4 KiB block more at most, plus rounding
  std::string const bytes = flat_bytes();
  EXPECT_EQ(std::string(5 * 512, '\xA5'), bytes.substr(101 * 512, 5 * 512));
  // Both writes lie inside the disk, so the file must not grow.
  EXPECT_EQ(vddk_test::DISK_BYTES, bytes.size());

  // A read-only open refuses writes.
  VDDK_Handle_var reader = connection->open(machine_.disk_name.c_str(), READ_ONLY);
  // Opened on the writable connection, so the refusal below comes from the flag of this handle and
  // not from the connection.
  ASSERT_TRUE(reader);
  Log_Capture log;
  EXPECT_FALSE(reader->write(0, 1, data.data()));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to write disk, VM=" + machine_.uuid + ", vix_error=13"));
}

TEST_F(VDDK_Disk_Test, ALocalConnectionOpensDisksByPathWithTheFileTransport)
{
  ASSERT_TRUE(load(VDDK_65));
  auto session = std::make_shared<VDDK_Session>(login(), VDDK_65);
  Log_Capture log;
  // Reset after the session is made, so the count of Login calls covers just the opening of the
  // connection.
  ASSERT_TRUE(sim().reset_call_counts());
  VDDK_Connection_var connection = session->open(machine_.uuid.c_str(), true, 0, "nas");
  ASSERT_TRUE(connection);
  // A transport list of exactly nas makes the connection local, without a login to the server.
  EXPECT_EQ(0, sim().call_count("Login"));
  // A local connection takes the path of the descriptor file instead of a name with a bracketed
  // datastore.
  VDDK_Handle_var handle = connection->open(machine_.descriptor.c_str(), READ_ONLY);
  ASSERT_TRUE(handle) << log.dump();
  EXPECT_STREQ("file", handle->get_transport_mode());
  EXPECT_TRUE(read_all(*handle, vddk_test::DISK_SECTORS) == flat_bytes());
  EXPECT_TRUE(log.contains("VDDK|VixDiskLib: local connection, transports file"));
}

TEST_F(VDDK_Disk_Test, AnEndpointWhoseCertificateFailsIsNeverConnectedExceptForLocalFiles)
{
  ASSERT_TRUE(load(VDDK_67));
  // Must come before the session, whose constructor does the check. The expectation sits in a
  // shared instance and outlasts this test body, and the fixture's TearDown calls
  // vcsim_test::trust for the same simulator.
  VMware_TLS_Trust::instance()->expect_thumbprint(sim().host(), sim().port(),
                                                  "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33");
  Log_Capture log;
  auto session = std::make_shared<VDDK_Session>(login(), VDDK_67);
  // A failed check doesn't stop the session from being made. It leaves the thumbprint empty and
  // certificate_checked false, and open() and prepare_for_access() then refuse.
  EXPECT_EQ("", session->thumb_print());
  EXPECT_FALSE(session->certificate_checked());
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to verify the certificate of 127.0.0.1:")) << log.dump();

  // The refusal happens before the library is asked, as the missing "connected" message below
  // shows.
  EXPECT_FALSE(session->open(machine_.uuid.c_str(), true, 0, "nbd"));
  EXPECT_TRUE(log.contains(LM_ERROR, "Refusing to connect VM " + machine_.uuid)) << log.dump();
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to create VDDK connection to VM " + machine_.uuid));
  EXPECT_FALSE(log.contains("VDDK|VixDiskLib: connected"));
  EXPECT_FALSE(session->prepare_for_access(machine_.uuid.c_str(), session));

  // Local files need no endpoint.
  VDDK_Connection_var local = session->open(machine_.uuid.c_str(), true, 0, "nas");
  EXPECT_TRUE(local);
}

TEST_F(VDDK_Disk_Test, TheLibraryChecksTheParametersAgainstTheServerItNames)
{
  ASSERT_TRUE(load(VDDK_67));
  std::string const good = sim().thumbprint();
  std::string lower = good;
  // The library must accept the thumbprint in either letter case. tolower is defined only for
  // values of unsigned char and EOF, hence the inner cast.
  for (char &c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The first row is valid and each later one changes a single parameter from it, so an error can
  // be traced to that parameter.
  struct Case
  {
    std::string thumbprint, user, password, vmx;
    VixDiskLibCredType cred_type;
    VixError expected;
  } const cases[] = {
      {good, sim().username(), sim().password(), "moref=vm-1", VIXDISKLIB_CRED_UID, VIX_OK},
      {lower, sim().username(), sim().password(), "moref=vm-1", VIXDISKLIB_CRED_UID, VIX_OK},
      {"", sim().username(), sim().password(), "moref=vm-1", VIXDISKLIB_CRED_UID, VIX_E_HOST_SSL_THUMBPRINT_MISMATCH},
      {"AB" + good.substr(2), sim().username(), sim().password(), "moref=vm-1", VIXDISKLIB_CRED_UID,
       VIX_E_HOST_SSL_THUMBPRINT_MISMATCH},
      {good, sim().username(), "wrong", "moref=vm-1", VIXDISKLIB_CRED_UID, VIX_E_HOST_USER_PERMISSIONS},
      {good, "nobody", sim().password(), "moref=vm-1", VIXDISKLIB_CRED_UID, VIX_E_HOST_USER_PERMISSIONS},
      {good, sim().username(), sim().password(), "vm-1", VIXDISKLIB_CRED_UID, VIX_E_INVALID_ARG},
      {good, sim().username(), sim().password(), "moref=", VIXDISKLIB_CRED_UID, VIX_E_INVALID_ARG},
      {good, sim().username(), sim().password(), "moref=vm-1", VIXDISKLIB_CRED_SESSIONID, VIX_E_INVALID_ARG},
  };
  // Kept in a variable because the parameters hold only a pointer to its characters, which must
  // stay valid during the call.
  std::string const host = sim().host();
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.thumbprint + " " + c.user + " " + c.vmx);
    // Clears every field, so those not set below are zero or null. The casts are needed because
    // the C structure has non-const string pointers.
    VixDiskLibConnectParams_V67 params = {};
    params.specType = VIXDISKLIB_SPEC_VMX;
    params.vmxSpec = const_cast<char *>(c.vmx.c_str());
    params.serverName = const_cast<char *>(host.c_str());
    params.thumbPrint = const_cast<char *>(c.thumbprint.c_str());
    params.credType = c.cred_type;
    params.creds.uid.userName = const_cast<char *>(c.user.c_str());
    params.creds.uid.password = const_cast<char *>(c.password.c_str());
    params.port = static_cast<uint32_t>(sim().port());
    VixDiskLibConnection connection = nullptr;
    // Calls the bound pointer directly, past VDDK_Session, which would supply its own thumbprint
    // and credentials. The V67 pointer is non-null only because load() bound 6.7.
    EXPECT_EQ(c.expected, VixDiskLib_ConnectEx_V67(&params, 1, nullptr, "nbd", &connection));
    // A connection comes back exactly when the call succeeds; only then is there something to
    // disconnect.
    EXPECT_EQ(c.expected == VIX_OK, connection != nullptr);
    if (connection != nullptr)
      VixDiskLib_Disconnect(connection);
  }
}

TEST_F(VDDK_Disk_Test, APlainHttpEndpointConnectsWithoutAThumbprint)
{
  Vcsim_Process &esx = Vcsim_Process::shared_esx();
  ASSERT_TRUE(esx.running()) << esx.last_error();
  vddk_test::Machine machine;
  ASSERT_TRUE(vddk_test::find_machine(esx, nullptr, machine));
  ASSERT_TRUE(write_sparse_disk(machine.descriptor, vddk_test::DISK_SECTORS, vddk_test::disk_ranges(), 11));
  // The datastore map must describe this second simulator; without the last argument load() would
  // map the datastores of the vCenter one.
  ASSERT_TRUE(load(VDDK_67, {}, &esx));
  auto session = std::make_shared<VDDK_Session>(vcsim_test::login_for(esx), VDDK_67);
  // Without TLS there is no certificate, so the check counts as passed while the thumbprint stays
  // empty. The empty thumbprint alone therefore doesn't mean a failed check.
  EXPECT_TRUE(session->certificate_checked());
  EXPECT_EQ("", session->thumb_print());
  Log_Capture log;
  VDDK_Connection_var connection = session->open(machine.uuid.c_str(), true, 0, "nbd");
  ASSERT_TRUE(connection) << log.dump();
  VDDK_Handle_var handle = connection->open(machine.disk_name.c_str(), READ_ONLY);
  ASSERT_TRUE(handle) << log.dump();
  EXPECT_TRUE(read_all(*handle, vddk_test::DISK_SECTORS) == read_file(flat_path_of(machine.descriptor)));
  // An ESXi host is no vCenter: nothing to announce.
  EXPECT_FALSE(session->prepare_for_access(machine.uuid.c_str(), session));
}

TEST_F(VDDK_Disk_Test, AccessIsAnnouncedToVCenterAndEndedAgain)
{
  // The path is the same on every run, so an old file is removed first; the exact line count below
  // allows no leftovers.
  std::string const access_log = vddk_test::test_dir("vddk-access.log");
  ::unlink(access_log.c_str());
  ASSERT_TRUE(load(VDDK_80, {"kestrum.accessLog = " + access_log}));
  auto session = std::make_shared<VDDK_Session>(login(), VDDK_80);
  // Returns the connection that holds the announcement, and end_access() on it takes the
  // announcement back.
  VDDK_Connection_var access = session->prepare_for_access(machine_.uuid.c_str(), session);
  ASSERT_TRUE(access);
  EXPECT_TRUE(access->end_access());
  std::vector<std::string> const lines = read_lines(access_log);
  // prepare_for_access accounts for the first two lines: it ends any access left from before, then
  // announces the new one. The third line comes from end_access().
  ASSERT_EQ(3u, lines.size());
  // A position of 0 means the line starts with this text; the rest of the machine id varies.
  EXPECT_EQ(0u, lines[0].find("EndAccess 127.0.0.1 moref=vm-"));
  EXPECT_EQ(0u, lines[1].find("PrepareForAccess 127.0.0.1 moref=vm-"));
  EXPECT_EQ(0u, lines[2].find("EndAccess 127.0.0.1 moref=vm-"));
  EXPECT_NE(std::string::npos, lines[1].find(" quorvan"));
}

TEST_F(VDDK_Disk_Test, FailuresAreLoggedWithTheLibraryTextOrWithoutOne)
{
  // The read entry makes the first read fail with error 16005; the second read further down
  // succeeds.
  ASSERT_TRUE(load(VDDK_67, {"kestrum.fail = Read:1:16005", "kestrum.fail = Write:1"}));
  auto session = std::make_shared<VDDK_Session>(login(), VDDK_67);
  VDDK_Connection_var connection = session->open(machine_.uuid.c_str(), false, 0, "nbd");
  ASSERT_TRUE(connection);
  VDDK_Handle_var handle = connection->open(machine_.disk_name.c_str(), 0);
  ASSERT_TRUE(handle);
  std::vector<uint8_t> buffer(512);
  Log_Capture log;
  EXPECT_FALSE(handle->read(0, 1, buffer.data()));
  EXPECT_EQ(static_cast<VixError>(16005), handle->error());
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to read disk, VM=" + machine_.uuid +
                                         ", vix_error=16005, err_msg=The requested sectors are out of range\n"));
  EXPECT_TRUE(handle->read(0, 1, buffer.data()));

  // A library that has no text for an error.
  connection.reset();
  // All three objects must go before load(), which begins by unloading the library and clearing
  // its pointers; closing a disk or connection needs them still bound.
  handle.reset();
  session.reset();
  ASSERT_TRUE(load(VDDK_67, {"kestrum.fail = Write:1", "kestrum.noErrorText = 1"}));
  session = std::make_shared<VDDK_Session>(login(), VDDK_67);
  connection = session->open(machine_.uuid.c_str(), false, 0, "nbd");
  ASSERT_TRUE(connection);
  handle = connection->open(machine_.disk_name.c_str(), 0);
  ASSERT_TRUE(handle);
  // The same capture goes on, so the earlier messages are dropped before the write.
  log.clear();
  EXPECT_FALSE(handle->write(0, 1, buffer.data()));
  // With no text from the library the message still gets a fixed one, and the knob without a code
  // gives error 1.
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to write disk, VM=" + machine_.uuid + ", vix_error=1, err_msg=unknown error\n"))
      << log.dump();
}

TEST_F(VDDK_Disk_Test, BadDiskNamesAndSnapshotsAreRefused)
{
  ASSERT_TRUE(load(VDDK_67));
  auto session = std::make_shared<VDDK_Session>(login(), VDDK_67);
  {
    Log_Capture log;
    // No snapshot of the machine has the id 4242, so its managed-object id can't be found and no
    // connection is made.
    EXPECT_FALSE(session->open(machine_.uuid.c_str(), true, 4242, "nbd"));
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to get virtual machine moRef value or snapshot moRef value\n"));
  }
  VDDK_Connection_var connection = session->open(machine_.uuid.c_str(), true, 0, "nbd");
  ASSERT_TRUE(connection);
  // The rows cover an unknown datastore, a path that climbs out of the datastore, an absolute
  // path, a name without a datastore and a file that doesn't exist. Paths that leave the datastore
  // count as invalid arguments, not as missing files.
  struct Case
  {
    std::string disk;
    int error;
  } const cases[] = {
      {"[NoSuchDS] vm/disk.vmdk", VIX_E_FILE_NOT_FOUND},
      {"[LocalDS_0] ../../escape.vmdk", VIX_E_INVALID_ARG},
      {"[LocalDS_0] /etc/passwd", VIX_E_INVALID_ARG},
      {"no brackets.vmdk", VIX_E_INVALID_ARG},
      {"[LocalDS_0] missing/disk.vmdk", VIX_E_FILE_NOT_FOUND},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.disk);
    // Made directly so that error() can be read after the failure. All rows use one connection, so
    // a refused disk must not spoil it for the next.
    auto handle = std::make_shared<VDDK_Handle>(connection);
    Log_Capture log;
    EXPECT_FALSE(handle->open(c.disk.c_str(), READ_ONLY));
    EXPECT_EQ(static_cast<VixError>(c.error), handle->error());
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to open disk, VM=" + machine_.uuid + ", vix_error=" + std::to_string(c.error)));
  }
  // A descriptor that is not text is no disk.
  write_file(machine_.descriptor, std::string("KDMV\0\0\1\0", 8));
  auto handle = std::make_shared<VDDK_Handle>(connection);
  EXPECT_FALSE(handle->open(machine_.disk_name.c_str(), READ_ONLY));
  EXPECT_EQ(static_cast<VixError>(VIX_E_NOT_A_VIRTUAL_DISK), handle->error());
}

TEST_F(VDDK_Disk_Test, LargeDisksAreQueriedInSeveralCallsAndTheTailIsAllocated)
{
  ASSERT_TRUE(load(VDDK_80));
  // The second disk has 524291 whole chunks, about 32 GiB, but is sparse and takes up little
  // space. Its data lies in chunk 524287, the last of the first call, and in chunk 524289, the
  // second of the next call, so an error in the offset carried between the calls would show.
  struct Case
  {
    uint64_t sectors;
    std::vector<Disk_Range> data;
  } const cases[] = {
      // 7812 whole chunks of 128 sectors and a tail of 64.
      {1000000, {{512 * 128 * 100 + 7, 10}}},
      // More chunks than one call asks for: data on both sides of the first
      // call's end, and a tail of 64 sectors.
      {524288ull * 128 + 3 * 128 + 64,
       {{512ull * 128 * 524287 + 5, 100}, {512ull * 128 * 524289 + 1, 1}}},
  };
  auto session = std::make_shared<VDDK_Session>(login(), VDDK_80);
  VDDK_Connection_var connection = session->open(machine_.uuid.c_str(), true, 0, "nbd");
  ASSERT_TRUE(connection);
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.sectors);
    ASSERT_TRUE(write_sparse_disk(machine_.descriptor, c.sectors, c.data, 5));
    // Opened anew for each row, after the disk has been written with its new size.
    VDDK_Handle_var handle = connection->open(machine_.disk_name.c_str(), READ_ONLY);
    ASSERT_TRUE(handle);
    Blocks blocks;
    ASSERT_TRUE(handle->query_allocated_blocks(c.sectors * 512, 128, blocks));
    Blocks expected;
    // Each range lies within one chunk, so rounding its offset down gives its block: for the first
    // disk 6553607 becomes 6553600, the start of chunk 100.
    for (const Disk_Range &range : c.data)
      expected.emplace_back(range.offset / 65536 * 65536, 65536);
    // For 1000000 sectors whole is 511967232 bytes, which leaves 32768 bytes, or 64 sectors, for
    // the tail.
    uint64_t const whole = c.sectors / 128 * 128 * 512;
    expected.emplace_back(whole, c.sectors * 512 - whole);
    // Compared without sorting or merging, so the query itself must return the blocks in order. No
    // two expected blocks touch: chunk 524288 lies empty between the data chunks, and chunk 524290
    // before the tail.
    EXPECT_EQ(expected, blocks);
  }
  // The next test's disk is small again.
  ::unlink(flat_path_of(machine_.descriptor).c_str());
}
