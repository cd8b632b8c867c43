/*
 * Reads the kernel's mount table afresh on each call, so lookups and detaching see the current
 * state.
 */
#include "support/mount_table.h"

#include <sys/mount.h>

#include <algorithm>
#include <fstream>
#include <sstream>

std::vector<std::string> mount_points()
{
  std::vector<std::string> points;
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line))
  {
    std::istringstream fields(line);
    // The mount point is the fifth field: "41 22 0:37 / /mnt/set rw" gives "/mnt/set".
    std::string id, parent, device, root, mount_point;
    if (fields >> id >> parent >> device >> root >> mount_point)
      points.push_back(mount_point);
  }
  return points;
}

bool is_mount_point(const std::string &dir)
{
  std::vector<std::string> const points = mount_points();
  return std::find(points.begin(), points.end(), dir) != points.end();
}

void detach_mounts_under(const std::string &prefix)
{
  std::vector<std::string> left;
  // The prefix is compared as plain text, so "/tmp/a" also takes in "/tmp/ab"; end it with a slash
  // to stay inside one directory.
  for (const std::string &point : mount_points())
    if (point.compare(0, prefix.size(), prefix) == 0)
      left.push_back(point);
  std::reverse(left.begin(), left.end());
  for (const std::string &dir : left)
    ::umount2(dir.c_str(), MNT_DETACH);
}
