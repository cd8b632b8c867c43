// Datastore file transfer rates through "/folder" of the simulator: the
// module's http_file_access beside the curl program on the same 256 MiB file,
// download and upload, over HTTPS (vCenter) and plain HTTP (ESXi).
//
//   build/bin/datastore_transfer_bench [size in MiB] [runs]

#include "vmware/common/utils.h"
#include "vmware/common/vmware_tls_trust.h"

#include "support/vcsim_process.h"

#include <ace/Log_Msg.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace
{
const char *const DATASTORE = "LocalDS_0";
const char *const REMOTE_NAME = "bench file.bin";
// The same name as above with its space encoded: curl gets this one in its URL, while
// http_file_access is given the plain name. Change both together, or the two clients no longer
// transfer the same file.
const char *const REMOTE_PATH_ENCODED = "bench%20file.bin";

// Overwrites ok on each call, so a caller timing several steps has to fold it into a result of its
// own before the next one.
double seconds_of(const std::function<bool()> &run, bool &ok)
{
  auto const start = std::chrono::steady_clock::now();
  ok = run();
  auto const end = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(end - start).count();
}

// Compares 1 MiB at a time. A difference in length shows as unequal counts: for files of 2 MiB and
// 2 MiB plus one byte, two rounds match and the third reads 0 against 1. Two counts of zero mean
// both ended together.
bool same_files(const std::string &a, const std::string &b)
{
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  for (;;)
  {
    fa.read(ba.data(), ba.size());
    fb.read(bb.data(), bb.size());
    if (fa.gcount() != fb.gcount() || !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin()))
      return false;
    if (fa.gcount() == 0)
      return true;
  }
}

bool make_random_file(const std::string &path, size_t mib)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // A fixed seed gives the same bytes in each execution, and random words leave compression
  // nothing to gain.
  std::mt19937_64 generator(42);
  std::vector<uint64_t> block((1 << 20) / sizeof(uint64_t));
  for (size_t i = 0; i < mib; ++i)
  {
    for (uint64_t &word : block)
      word = generator();
    out.write(reinterpret_cast<const char *>(block.data()), 1 << 20);
  }
  // A failed write leaves the stream in its failed state and later writes do nothing, so one check
  // after the loop is enough.
  return static_cast<bool>(out);
}

// Seconds, not rates: each run adds one entry to each vector. Once a transfer or comparison fails,
// ok stays false for the rest of the measurement.
struct Figures
{
  std::vector<double> module_down, module_up, curl_down, curl_up;
  bool ok = true;
};

// The shortest time gives the highest rate: 256 MiB in 2.0, 1.6 and 4.0 s is 256 / 1.6 = 160
// MiB/s.
double best_rate(const std::vector<double> &seconds, size_t mib)
{
  if (seconds.empty())
    return 0;
  return static_cast<double>(mib) / *std::min_element(seconds.begin(), seconds.end());
}

// Takes its own copy because it sorts. The same three times give 256 / 2.0 = 128 MiB/s. For an
// even count it uses the slower of the middle two, not their mean: of 1, 2, 3 and 4 s it takes 3.
double median_rate(std::vector<double> seconds, size_t mib)
{
  if (seconds.empty())
    return 0;
  std::sort(seconds.begin(), seconds.end());
  return static_cast<double>(mib) / seconds[seconds.size() / 2];
}

// Runs both clients against one simulator.
Figures measure(Vcsim_Process &sim, const std::string &dc_path, const std::string &work, size_t mib, int runs)
{
  Figures figures;
  std::string const source = work + "/source.bin";
  // The datastore is a local directory, so the file behind the URL can be placed, removed and
  // compared directly, without another transfer.
  std::string const remote = sim.datastore_dir(DATASTORE) + "/" + REMOTE_NAME;
  std::string const local = work + "/local.bin";
  VMware_Login const login(sim.host().c_str(), static_cast<uint16_t>(sim.port()), sim.username().c_str(),
                           sim.password().c_str(), sim.ssl(), 6);
  // The thumbprint has to be registered before the first HTTPS transfer of the module; plain HTTP
  // has no certificate to match.
  if (sim.ssl())
    VMware_TLS_Trust::instance()->expect_thumbprint(sim.host(), static_cast<unsigned>(sim.port()),
                                                    sim.thumbprint());
  std::string const url = std::string(sim.ssl() ? "https://" : "http://") + sim.host() + ":" +
                          std::to_string(sim.port()) + "/folder/" + REMOTE_PATH_ENCODED + "?dcPath=" + dc_path +
                          "&dsName=" + DATASTORE;
  // curl trusts the simulator's certificate as an authority (it names 127.0.0.1).
  std::string const curl = "curl -sS --fail -u '" + sim.username() + ":" + sim.password() + "' " +
                           (sim.ssl() ? "--cacert '" + sim.cert_path() + "' " : std::string());

  // The target of each of the four transfers is removed first, so a copy left by the previous step
  // cannot pass the comparison. Removing, copying and comparing stay outside the timed calls.
  for (int run = 0; run < runs; ++run)
  {
    bool ok = false;
    // Only the module's download reads this copy. The curl download further down reads the file
    // the module's upload has put in its place, which the comparison has checked against the
    // source.
    std::system(("cp '" + source + "' '" + remote + "'").c_str());
    ::unlink(local.c_str());
    figures.module_down.push_back(
        seconds_of([&] { return http_file_access(login, REMOTE_NAME, local, dc_path, DATASTORE, true); }, ok));
    figures.ok = figures.ok && ok && same_files(source, local);

    ::unlink(remote.c_str());
    figures.module_up.push_back(
        seconds_of([&] { return http_file_access(login, REMOTE_NAME, source, dc_path, DATASTORE, false); }, ok));
    figures.ok = figures.ok && ok && same_files(source, remote);

    ::unlink(local.c_str());
    figures.curl_down.push_back(seconds_of(
        [&] { return std::system((curl + "-o '" + local + "' '" + url + "'").c_str()) == 0; }, ok));
    figures.ok = figures.ok && ok && same_files(source, local);

    ::unlink(remote.c_str());
    // The reply's body is discarded, so it does not mix with the printed table.
    figures.curl_up.push_back(seconds_of(
        [&] { return std::system((curl + "-o /dev/null -T '" + source + "' '" + url + "'").c_str()) == 0; }, ok));
    figures.ok = figures.ok && ok && same_files(source, remote);
  }
  ::unlink(local.c_str());
  ::unlink(remote.c_str());
  return figures;
}

// The columns follow the heading printed in main: module best and median, then curl best and
// median. Change them together.
void print(const char *endpoint, const Figures &f, size_t mib)
{
  std::printf("%-22s %-10s %12.1f %12.1f %12.1f %12.1f\n", endpoint, "download", best_rate(f.module_down, mib),
              median_rate(f.module_down, mib), best_rate(f.curl_down, mib), median_rate(f.curl_down, mib));
  std::printf("%-22s %-10s %12.1f %12.1f %12.1f %12.1f\n", endpoint, "upload", best_rate(f.module_up, mib),
              median_rate(f.module_up, mib), best_rate(f.curl_up, mib), median_rate(f.curl_up, mib));
}
}

int main(int argc, char **argv)
{
  // The transfers' own progress lines would drown the figures.
  ACE_LOG_MSG->priority_mask(LM_WARNING | LM_ERROR | LM_CRITICAL | LM_ALERT | LM_EMERGENCY, ACE_Log_Msg::PROCESS);
  size_t const mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  int const runs = argc > 2 ? std::atoi(argv[2]) : 3;
  // Text that is not a number converts to 0 and so ends here with the usage line as well.
  if (mib == 0 || runs <= 0)
  {
    std::fprintf(stderr, "usage: %s [size in MiB] [runs]\n", argv[0]);
    return 2;
  }

  std::string work = std::string(TEST_BINARY_DIR) + "/tmp";
  ::mkdir(work.c_str(), 0755);
  work += "/transfer_bench_XXXXXX";
  // mkdtemp replaces the X's in the buffer it is given, so it needs a writable, zero-terminated
  // copy of the template.
  std::vector<char> name(work.begin(), work.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr)
    return 1;
  work = name.data();
  if (!make_random_file(work + "/source.bin", mib))
  {
    std::fprintf(stderr, "cannot write the source file\n");
    return 1;
  }

  Vcsim_Process vcenter;
  // The second simulator has TLS off, for the plain HTTP rows.
  Vcsim_Options esx_options;
  esx_options.esx = true;
  esx_options.tls = false;
  esx_options.username = "root";
  Vcsim_Process esx(esx_options);
  if (!vcenter.start() || !esx.start())
  {
    std::fprintf(stderr, "cannot start the simulator: %s %s\n", vcenter.last_error().c_str(),
                 esx.last_error().c_str());
    return 1;
  }

  std::printf("Datastore file transfer through \"/folder\" of the simulator: %zu MiB file, %d runs each\n", mib, runs);
  std::printf("rates in MiB/s; module = http_file_access, curl = the curl program (curl -o / curl -T,\n"
              "same URL, same TLS). A module download is flushed to disk (fsync) before it takes\n"
              "its name; curl's is not.\n\n");
  std::printf("%-22s %-10s %12s %12s %12s %12s\n", "endpoint", "direction", "module best", "module med",
              "curl best", "curl med");
  // The endpoints are measured one after the other, so their transfers do not compete. Both use
  // the one source file in work.
  Figures const tls = measure(vcenter, "DC0", work, mib, runs);
  print("vCenter (HTTPS)", tls, mib);
  Figures const plain = measure(esx, "ha-datacenter", work, mib, runs);
  print("ESXi (plain HTTP)", plain, mib);

  std::system(("rm -rf '" + work + "'").c_str());
  // The table is printed even after a failure; the exit status and this line tell that its figures
  // do not count.
  if (!tls.ok || !plain.ok)
  {
    std::printf("\nsome transfer failed or a copy differed from its source\n");
    return 1;
  }
  return 0;
}
