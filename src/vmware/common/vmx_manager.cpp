/*
 * Loads the text of a virtual machine's VMX file, lets callers change its entries in memory, and
 * writes it back to where it came from. One open() fills the object from a local file, the other
 * downloads the text through a transfer object that save() later uses for the upload. Values are
 * looked up by key in entries_, while order_ remembers the sequence for writing. Lines that do not
 * parse are kept aside as plain text. No edit reaches the file or the machine until save() is
 * called.
 */
#include "vmware/common/vmx_manager.h"

#include "vmware/common/bounded_regex.h"
#include "vmware/common/machine_cache.h"
#include "vmware/common/vmx_transfer.h"
#include "vmware/common/websvcs_utils.h"
#include "zolm/auto_unlink.h"
#include "zolm/check_macros.h"
#include "zolm/inline_util.h"
#include "zolm/path_append_sep.h"
#include "zolm/read_write_object.h"

#include <ace/Log_Msg.h>
#include <ace/OS_NS_stdio.h>

#include <boost/regex.hpp>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <new>

namespace
{
// The groups are the key and the value without its quotes: memsize = "4096" gives memsize and
// 4096.
const boost::regex RE_KV("([^\\s=]+)\\s*=\\s*\"([^\"]*)\"", boost::regex::perl);
// The same pattern as the key part of RE_KV, so that an added key can be read back.
const boost::regex RE_KEY("[^\\s=]+", boost::regex::perl);

const char *const WORKING_DIR = "workingDir";
const char *const REDO_NOT_WITH_PARENT = "snapshot.redoNotWithParent";
const char *const DATASTORE_URL_SCHEME = "ds://";

// The temporary file is made new: nothing placed under its name beforehand
// (a link, say) is written through.
const open_flags_t TEMP_FLAGS = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// A value goes between double quotes on one line.
bool writable_value(const std::string &value)
{
  // The length 4 is needed to get the NUL into the set; without it the string would end before
  // that character. A quote or line break inside a value would end it early when the file is read
  // again.
  return value.find_first_of(std::string("\"\r\n\0", 4)) == std::string::npos;
}

std::string without_scheme(const std::string &url)
{
  std::string const scheme(DATASTORE_URL_SCHEME);
  return url.compare(0, scheme.size(), scheme) == 0 ? url.substr(scheme.size()) : url;
}
}

VMX_Manager::VMX_Manager() = default;

VMX_Manager::~VMX_Manager() = default;

bool VMX_Manager::handle_line(const std::string &line)
{
  boost::smatch match;
  if (bounded_regex_match(line, match, RE_KV))
  {
    std::string const key = match[1];
    // emplace does not replace, so the first of several lines with one key wins. The key enters
    // order_ only then, which keeps it there once.
    if (entries_.emplace(key, match[2]).second)
      order_.push_back(key);
    return true;
  }
  // An unparsed line, such as a comment, is logged but does not fail the load; write_entries puts
  // it back as it was.
  plain_texts_.push_back(line);
  ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to parse VMX file line: %C\n"), line.c_str()));
  return true;
}

bool VMX_Manager::read_lines(const std::string &path, std::vector<std::string> &lines)
{
  return read_each_line(path, [&lines](const std::string &line) {
    lines.push_back(line);
    return true;
  }, true, '\n');
}

bool VMX_Manager::open(const std::string &vmx_path)
{
  // Read whole before taking anything, so a cut read adds nothing.
  std::vector<std::string> lines;
  if (!read_lines(vmx_path, lines))
    return false;
  for (const std::string &line : lines)
    handle_line(line);
  is_remote_ = false;
  vmx_path_ = vmx_path;
  return true;
}

bool VMX_Manager::open(const VMware_Login &login_info, const std::string &vm_uuid)
{
  transfer_.reset(new (std::nothrow) VMX_Transfer(login_info, vm_uuid));
  if (!transfer_)
  {
    errno = ENOMEM;
    return false;
  }
  std::string const local = machine_cache_file(vm_uuid, "vmx");
  if (local.empty())
    return false;
  // The local copy is needed only until its lines are in memory.
  Auto_Unlink remove_local = defer_unlink(&local);
  if (!transfer_->transfer(local.c_str(), true))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to download VMX file from VM %C\n"), vm_uuid.c_str()));
    return false;
  }
  std::vector<std::string> lines;
  if (!read_lines(local, lines))
    return false;
  for (const std::string &line : lines)
    handle_line(line);
  // From here on save() uploads through transfer_. For a remote file it uses vmx_path_ only to see
  // that something was opened.
  is_remote_ = true;
  vmx_path_ = local;
  return true;
}

bool VMX_Manager::add_entry(const std::string &key, const std::string &value, bool overwrite)
{
  // Checked before anything changes, so a refused entry leaves the old value in place even with
  // overwrite set.
  if (!bounded_regex_match(key, RE_KEY) || !writable_value(value))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to add VMX entry %C: it cannot be written as one key = \"value\" line.\n"),
               key.c_str()));
    return false;
  }
  auto it = entries_.find(key);
  if (it != entries_.end())
  {
    if (!overwrite)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to add VMX entry, key %C already exists.\n"), key.c_str()));
      return false;
    }
    // The key is already in order_, so the entry keeps its place in the file; a new key goes to
    // the end.
    it->second = value;
    return true;
  }
  entries_.emplace(key, value);
  order_.push_back(key);
  return true;
}

std::string VMX_Manager::get_entry(const std::string &key) const
{
  // A missing key and an empty value both give "", so the result cannot tell them apart.
  auto it = entries_.find(key);
  return it != entries_.end() ? it->second : std::string();
}

bool VMX_Manager::remove_entry(const std::string &key)
{
  // Both containers must lose the key: write_entries looks up each key of order_ with at(), which
  // throws for one that entries_ lacks. Removing an unknown key counts as success.
  if (entries_.erase(key) > 0)
    order_.erase(std::remove(order_.begin(), order_.end(), key), order_.end());
  return true;
}

std::string VMX_Manager::get_datastore_url(const VMware_Login &login_info, const std::string &datastore_moid)
{
  // Every call logs in anew, so it costs a round trip to the server. Failures come back as "",
  // which both callers turn into false.
  WebService_Util soap(login_info);
  if (!soap.login_status())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to login vSphere server.\n")));
    return std::string();
  }
  json_spirit::Value const info = soap.dump_datastore_info(datastore_moid);
  // The type is checked first because get_obj() throws on a JSON value that is not an object.
  const std::string *url =
      info.type() == json_spirit::obj_type ? json_spirit::object_get_str(info.get_obj(), "url") : nullptr;
  if (url == nullptr)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get datastore url, moid: %C.\n"), datastore_moid.c_str()));
    return std::string();
  }
  return *url;
}

bool VMX_Manager::redirect_snapshot(const VMware_Login &login_info, const std::string &datastore_moid)
{
  std::string const url = get_datastore_url(login_info, datastore_moid);
  if (url.empty())
    return false;
  // The redo setting without its working directory would keep the redo
  // logs beside their parents after all.
  if (!add_entry(WORKING_DIR, without_scheme(url), true))
    return false;
  return add_entry(REDO_NOT_WITH_PARENT, "true", true);
}

std::string VMX_Manager::get_redirect_snapshot_url() const
{
  return get_entry(WORKING_DIR);
}

bool VMX_Manager::replace_datastore_path(const VMware_Login &login_info, const std::string &datastore_moid,
                                         const std::string &old_datastore)
{
  ZOLM_RETURN_VAL_IF_EMPTY(datastore_moid, false);
  ZOLM_RETURN_VAL_IF_EMPTY(old_datastore, false);
  std::string url = get_datastore_url(login_info, datastore_moid);
  if (url.empty())
    return false;
  url = without_scheme(url);
  // The loop below writes values directly and not through add_entry, so the URL needs the same
  // check here.
  if (url.empty() || !writable_value(url))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Unknown VMware datastore url, datastore_moid: %C\n"), datastore_moid.c_str()));
    return false;
  }
  path_append_sep(url);
  // The closing separator keeps "/vmfs/volumes/old" from matching "/vmfs/volumes/old2/vm.vmdk".
  // With a new URL of "/vmfs/volumes/new/", the value "/vmfs/volumes/old/vm/d.vmdk" becomes
  // "/vmfs/volumes/new/vm/d.vmdk".
  std::string const old_prefix = path_append_sep_copy(old_datastore);
  for (const std::string &key : order_)
  {
    std::string &value = entries_[key];
    if (value.compare(0, old_prefix.size(), old_prefix) != 0)
      continue;
    std::string const moved = url + value.substr(old_prefix.size());
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Replace VMX entry \"%C\": \"%C\" -> \"%C\"\n"), key.c_str(), value.c_str(),
               moved.c_str()));
    value = moved;
  }
  // True also when no value had the old prefix; the entries are then unchanged.
  return true;
}

bool VMX_Manager::write_entries(std::ostream &os) const
{
  // Entries come first in their remembered order, then the plain lines, so a comment from the
  // middle of the file moves to its end.
  for (const std::string &key : order_)
    os << key << " = \"" << entries_.at(key) << "\"\n";
  for (const std::string &line : plain_texts_)
    os << line << '\n';
  // Reports a failed stream, so that save() stops before replacing or uploading anything.
  return static_cast<bool>(os);
}

bool VMX_Manager::save()
{
  if (vmx_path_.empty())
    return false;
  // A local file is replaced by a rename, which only works within its own
  // file system: the new text is written beside it.
  std::string const temp = is_remote_ ? mktmpname() : sibling_temp_file(vmx_path_);
  if (temp.empty())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create tmp file.\n")));
    return false;
  }
  // Set up before the write, so that a failure further down does not leave the temporary file
  // behind. After a successful rename nothing is left under that name.
  Auto_Unlink remove_temp = defer_unlink(&temp);
  if (!write_visitor(temp, [this](std::ostream &os) { return write_entries(os); }, 0640, false, TEMP_FLAGS,
                     true, true))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to write entries to temp VMX file.\n")));
    return false;
  }
  if (!is_remote_)
  {
    // rename swaps the file in one step: a reader sees the old text or the new, never a
    // half-written one, and a failure leaves the old file as it was.
    if (ACE_OS::rename(temp.c_str(), vmx_path_.c_str()) != 0)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to rename temp VMX file %C to %C, errno=%d, %m\n"), temp.c_str(),
                 vmx_path_.c_str(), errno));
      return false;
    }
    return true;
  }
  if (!transfer_)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get VMX transfer upload target.\n")));
    return false;
  }
  // The flag gives the direction: false uploads, while open() passes true to download. When it
  // fails, the edits are still in memory and save() can be called again.
  if (!transfer_->transfer(temp.c_str(), false))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to upload temp VMX file %C.\n"), temp.c_str()));
    return false;
  }
  return true;
}
