// The system's mount and umount for NFS sources, standing in where the
// machine has no kernel NFS client. Installed under both names; tests put its
// directory first on PATH.
//
//   mount [-t nfs|nfs4] [-o options] [--] host:/path target
//   umount [-f] [-l] [--] target
//
// mount reads its command line as mount(8) does (options end at "--"),
// checks through libnfs that the server answers for the export with the
// access asked for (read-only, or read-write proved by a write probe), and
// then bind-mounts the exported directory, which lives on this machine, onto
// the target with the asked flags (ro, nosuid, nodev, noexec). A version 4
// source path is the export's pseudo path, which the test servers make equal
// to its directory.
//
// Environment: NFS_STANDIN_NFS_PORT and NFS_STANDIN_MOUNT_PORT name the
// server's ports (else the port mapper is asked); NFS_STANDIN_LOG names a file
// to which each command line is appended, one line per call, arguments joined
// by blanks.
//
// Exit status as mount(8): 0 success, 1 incorrect invocation, 32 mount failure.

#include "nfs_export_check.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace
{
  const int EXIT_USAGE = 1;
  const int EXIT_MOUNT_FAILURE = 32;

  struct Mount_Command
  {
    std::string type = "nfs";
    std::vector<std::string> options;
    std::vector<std::string> operands;
  };

  struct Flags
  {
    unsigned long mount_flags = 0;
    int version = 0;
  };

  int usage(const std::string &program, const std::string &message)
  {
    std::cerr << program << ": " << message << std::endl;
    return EXIT_USAGE;
  }

  int failure(const std::string &program, const std::string &message)
  {
    std::cerr << program << ": " << message << std::endl;
    return EXIT_MOUNT_FAILURE;
  }

  void record_call(int argc, char *argv[])
  {
    const char *log = std::getenv("NFS_STANDIN_LOG");
    if (log == nullptr || *log == '\0')
      return;
    std::ofstream out(log, std::ios::app);
    for (int i = 0; i < argc; ++i)
      out << (i == 0 ? "" : " ") << argv[i];
    out << '\n';
  }

  int port_from_environment(const char *name)
  {
    const char *value = std::getenv(name);
    return value != nullptr ? std::atoi(value) : 0;
  }

  std::vector<std::string> split(const std::string &text, char separator)
  {
    std::vector<std::string> parts;
    size_t begin = 0;
    for (;;)
    {
      size_t const end = text.find(separator, begin);
      parts.push_back(text.substr(begin, end - begin));
      if (end == std::string::npos)
        return parts;
      begin = end + 1;
    }
  }

  // Options and operands as mount(8) reads them: an argument beginning with
  // '-' is an option until "--"; everything after "--" is an operand.
  bool parse_mount_command(int argc, char *argv[], Mount_Command &command, std::string &error)
  {
    bool options_ended = false;
    for (int i = 1; i < argc; ++i)
    {
      std::string const arg = argv[i];
      if (options_ended || arg.empty() || arg[0] != '-')
      {
        command.operands.push_back(arg);
        continue;
      }
      if (arg == "--")
        options_ended = true;
      else if ((arg == "-t" || arg == "-o") && i + 1 < argc)
      {
        std::string const value = argv[++i];
        if (arg == "-t")
          command.type = value;
        else
          for (const std::string &option : split(value, ','))
            command.options.push_back(option);
      }
      else
      {
        error = "unknown option " + arg;
        return false;
      }
    }
    return true;
  }

  bool read_options(const Mount_Command &command, Flags &flags, std::string &error)
  {
    flags.version = command.type == "nfs4" ? 4 : 3;
    for (const std::string &option : command.options)
    {
      if (option == "ro")
        flags.mount_flags |= MS_RDONLY;
      else if (option == "rw")
        flags.mount_flags &= ~static_cast<unsigned long>(MS_RDONLY);
      else if (option == "nosuid")
        flags.mount_flags |= MS_NOSUID;
      else if (option == "nodev")
        flags.mount_flags |= MS_NODEV;
      else if (option == "noexec")
        flags.mount_flags |= MS_NOEXEC;
      else if (option == "vers=3" || option == "nfsvers=3")
        flags.version = 3;
      else if (option == "vers=4" || option == "nfsvers=4" || option == "vers=4.1")
        flags.version = 4;
      else
      {
        error = "unsupported option " + option;
        return false;
      }
    }
    return true;
  }

  // "host:/path" or "[v6 address]:/path".
  bool split_source(const std::string &source, std::string &host, std::string &path)
  {
    size_t colon;
    if (!source.empty() && source[0] == '[')
    {
      size_t const close = source.find(']');
      if (close == std::string::npos || close + 1 >= source.size() || source[close + 1] != ':')
        return false;
      colon = close + 1;
    }
    else
      colon = source.find(':');
    if (colon == std::string::npos || colon == 0)
      return false;
    host = source.substr(0, colon);
    path = source.substr(colon + 1);
    return !path.empty() && path[0] == '/';
  }

  bool is_directory(const std::string &path)
  {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  int run_mount(const std::string &program, int argc, char *argv[])
  {
    Mount_Command command;
    Flags flags;
    std::string error;
    if (!parse_mount_command(argc, argv, command, error) || !read_options(command, flags, error))
      return usage(program, error);
    if (command.type != "nfs" && command.type != "nfs4")
      return usage(program, "unsupported file system type " + command.type);
    if (command.operands.size() != 2)
      return usage(program, "expected a source and a target");
    std::string const &source = command.operands[0];
    std::string const &target = command.operands[1];
    NFS_Export_Check check;
    if (!split_source(source, check.host, check.path))
      return usage(program, "source is not host:/path: " + source);
    if (check.host[0] == '-')
      return usage(program, "host begins with '-': " + source);
    if (!is_directory(target))
      return failure(program, "mount point does not exist: " + target);

    check.version = flags.version;
    check.nfs_port = port_from_environment("NFS_STANDIN_NFS_PORT");
    check.mount_port = port_from_environment("NFS_STANDIN_MOUNT_PORT");
    check.write = (flags.mount_flags & MS_RDONLY) == 0;
    if (!check.run(error))
      return failure(program, source + ": " + error);

    if (!is_directory(check.path))
      return failure(program, "exported directory is not on this machine: " + check.path);
    if (::mount(check.path.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return failure(program, "bind mount failed: " + std::string(std::strerror(errno)));
    // A bind mount takes its flags only when remounted.
    if (::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | flags.mount_flags, nullptr) != 0)
    {
      std::string const reason = std::strerror(errno);
      ::umount2(target.c_str(), MNT_DETACH);
      return failure(program, "setting mount flags failed: " + reason);
    }
    return 0;
  }

  int run_umount(const std::string &program, int argc, char *argv[])
  {
    int umount_flags = 0;
    std::vector<std::string> operands;
    bool options_ended = false;
    for (int i = 1; i < argc; ++i)
    {
      std::string const arg = argv[i];
      if (options_ended || arg.empty() || arg[0] != '-')
        operands.push_back(arg);
      else if (arg == "--")
        options_ended = true;
      else if (arg == "-f")
        umount_flags |= MNT_FORCE;
      else if (arg == "-l")
        umount_flags |= MNT_DETACH;
      else
        return usage(program, "unknown option " + arg);
    }
    if (operands.size() != 1)
      return usage(program, "expected one mount point");
    // A bind mount has nothing to abort; forcing is what an NFS mount needs.
    if (::umount2(operands[0].c_str(), umount_flags & ~MNT_FORCE) != 0)
      return failure(program, operands[0] + ": " + std::strerror(errno));
    return 0;
  }
}

int main(int argc, char *argv[])
{
  record_call(argc, argv);
  std::string program = argv[0];
  size_t const slash = program.find_last_of('/');
  if (slash != std::string::npos)
    program = program.substr(slash + 1);
  if (program == "umount")
    return run_umount(program, argc, argv);
  return run_mount(program, argc, argv);
}
