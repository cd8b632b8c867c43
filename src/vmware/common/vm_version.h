#ifndef VMWARE_COMMON_VM_VERSION_H
#define VMWARE_COMMON_VM_VERSION_H

#include <string>

// The version of a vCenter Server, an ESXi host or a VDDK release. Only major
// and minor take part in comparisons: vSphere reports the build beside the
// version, and two builds of one release behave alike for the module.
class VM_Version
{
public:
  VM_Version() = default;
  VM_Version(unsigned int major_number, unsigned int minor_number)
    : major_(major_number), minor_(minor_number)
  {
  }

  // Reads "major.minor" from the start of the text (anything may follow, as
  // in "7.0.3" or "6.5.0-12345"). A null text means the environment variable
  // VDDK_VERSION. On failure the version is unchanged; build_ is never
  // touched.
  bool parse(const char *s);

  // "major.minor", as 6.7; the build is not part of it.
  std::string to_string() const;

  bool operator<(const VM_Version &other) const;
  bool operator>(const VM_Version &other) const;
  bool operator>=(const VM_Version &other) const { return !(*this < other); }
  bool operator<=(const VM_Version &other) const { return !(*this > other); }
  bool operator==(const VM_Version &other) const;
  bool operator!=(const VM_Version &other) const { return !(*this == other); }

  unsigned int major_ = 0;
  unsigned int minor_ = 0;
  std::string build_;
};

#endif
