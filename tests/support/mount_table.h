#ifndef TESTS_SUPPORT_MOUNT_TABLE_H
#define TESTS_SUPPORT_MOUNT_TABLE_H

// This process's mount table (/proc/self/mountinfo), for tests whose code
// mounts NFS exports.

#include <string>
#include <vector>

// The mount points, in the table's order.
std::vector<std::string> mount_points();
bool is_mount_point(const std::string &dir);
// Detaches every mount whose path starts with prefix (a failed case's
// leftovers), deepest first, so that stacked mounts come off one by one and
// the files under them can go.
void detach_mounts_under(const std::string &prefix);

#endif
