/*
 * Sends vSphere SOAP requests over one libcurl handle and waits for the tasks they start. Adding
 * or growing a disk builds a device element, wraps it in a reconfigure request, sends that through
 * call() and polls the returned task until it succeeds or fails. The first call() logs in by
 * itself, and the cookie kept on the handle carries the session for later requests, so callers
 * need no login step. Failures come back as false with the reason in last_error_, which a later
 * success does not clear.
 */
#include "admin_soap.h"

#include "support/vcsim_process.h"

#include <curl/curl.h>

#include <chrono>
#include <thread>

namespace
{
  // libcurl may deliver one answer in several pieces, so each is appended. Returning anything but
  // the full byte count would make it abort the transfer.
  size_t append_to_string(char *data, size_t size, size_t count, void *user)
  {
    static_cast<std::string *>(user)->append(data, size * count);
    return size * count;
  }

  // Takes the text between the first opening tag, attributes skipped, and the next closing tag: a
  // returnval element with a type attribute and the text task-12 gives task-12. A missing element
  // and an empty one both give an empty string.
  std::string element(const std::string &answer, const std::string &name)
  {
    size_t open = answer.find("<" + name);
    if (open == std::string::npos)
      return std::string();
    open = answer.find('>', open);
    if (open == std::string::npos)
      return std::string();
    size_t const close = answer.find("</" + name + ">", ++open);
    return close == std::string::npos ? std::string() : answer.substr(open, close - open);
  }

  // The vSphere type of the task's fault ("InvalidDeviceSpec"), from the
  // xsi type of its <fault> element.
  std::string fault_type(const std::string &answer)
  {
    size_t const open = answer.find("<fault ");
    size_t const end = open == std::string::npos ? open : answer.find('>', open);
    if (end == std::string::npos)
      return std::string();
    std::string const tag = answer.substr(open, end - open);
    size_t const type = tag.find(":type=\"");
    if (type == std::string::npos)
      return std::string();
    // Seven is the length of the searched text, from the colon through the opening quote, so start
    // is the first character of the type name.
    size_t const start = type + 7;
    size_t const stop = tag.find('"', start);
    return stop == std::string::npos ? std::string() : tag.substr(start, stop - start);
  }
}

Admin_Soap::Admin_Soap(const Vcsim_Process &sim)
  : url_(sim.url()), username_(sim.username()), password_(sim.password())
{
  // On failure curl_ stays null and the object is still constructed; call() then reports the
  // missing handle.
  curl_ = curl_easy_init();
  if (curl_ == nullptr)
    return;
  CURL *curl = static_cast<CURL *>(curl_);
  curl_easy_setopt(curl, CURLOPT_COOKIEFILE, ""); // keeps the session cookie
  if (sim.ssl())
    curl_easy_setopt(curl, CURLOPT_CAINFO, sim.cert_path().c_str());
}

Admin_Soap::~Admin_Soap()
{
  if (curl_ != nullptr)
    curl_easy_cleanup(static_cast<CURL *>(curl_));
}

bool Admin_Soap::call(const std::string &operation, std::string &answer)
{
  if (curl_ == nullptr)
    return last_error_ = "no curl handle", false;
  if (!logged_in_)
  {
    // Set before the login is sent, because the login goes through call() itself and would
    // otherwise recurse without end.
    logged_in_ = true;
    std::string login_answer;
    if (!call("<Login xmlns=\"urn:vim25\"><_this type=\"SessionManager\">SessionManager</_this><userName>" +
                username_ + "</userName><password>" + password_ + "</password></Login>",
              login_answer))
      return false;
  }
  std::string const envelope = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                               "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                               "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body>" +
                               operation + "</soapenv:Body></soapenv:Envelope>";
  CURL *curl = static_cast<CURL *>(curl_);
  struct curl_slist *headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: text/xml; charset=utf-8");
  headers = curl_slist_append(headers, "SOAPAction: \"urn:vim25/6.5\"");
  answer.clear();
  curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps only the pointer to the post body, so envelope has to live until
  // curl_easy_perform returns. The header list is likewise freed only after the transfer.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, envelope.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_to_string);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  CURLcode const code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  // A SOAP fault comes with an HTTP error status, so it ends up here and the start of its text
  // goes into the message. A transfer that got no response shows as HTTP 0.
  if (code != CURLE_OK || status != 200)
    return last_error_ = "HTTP " + std::to_string(status) + ": " + answer.substr(0, 600), false;
  return true;
}

// The capacity is given in KiB, rounded down, and exactly in bytes. For 1574400 bytes capacityInKB
// says 1537, and only capacityInBytes carries the remaining 512 bytes.
std::string Admin_Soap::disk_device(const Admin_Disk &disk)
{
  // The device as a client reads it from the configuration, its
  // description included.
  return "<device xsi:type=\"VirtualDisk\"><key>" + std::to_string(disk.key) +
         "</key><deviceInfo><label>Hard disk</label><summary>" + std::to_string(disk.capacity / 1024) +
         " KB</summary></deviceInfo><backing xsi:type=\"VirtualDiskFlatVer2BackingInfo\"><fileName>" + disk.file_name +
         "</fileName><datastore type=\"Datastore\">" + disk.datastore_moid +
         "</datastore><diskMode>persistent</diskMode><thinProvisioned>true</thinProvisioned>" +
         (disk.uuid.empty() ? std::string() : "<uuid>" + disk.uuid + "</uuid>") + "</backing><controllerKey>" +
         std::to_string(disk.controller_key) + "</controllerKey><unitNumber>" + std::to_string(disk.unit_number) +
         "</unitNumber><capacityInKB>" + std::to_string(disk.capacity / 1024) + "</capacityInKB><capacityInBytes>" +
         std::to_string(disk.capacity) + "</capacityInBytes></device>";
}

bool Admin_Soap::add_disk(const Admin_Disk &disk)
{
  return reconfigure(disk.vm_moid, "<deviceChange><operation>add</operation><fileOperation>create</fileOperation>" +
                                     disk_device(disk) + "</deviceChange>");
}

bool Admin_Soap::grow_disk(const Admin_Disk &disk)
{
  // There is no fileOperation here, unlike in add_disk(): the edit applies to the existing file,
  // and disk.key has to be that of the present disk.
  return reconfigure(disk.vm_moid, "<deviceChange><operation>edit</operation>" + disk_device(disk) + "</deviceChange>");
}

bool Admin_Soap::reconfigure(const std::string &vm_moid, const std::string &device_change)
{
  std::string answer;
  if (!call("<ReconfigVM_Task xmlns=\"urn:vim25\"><_this type=\"VirtualMachine\">" + vm_moid + "</_this><spec>" +
              device_change + "</spec></ReconfigVM_Task>",
            answer))
    return false;
  return wait_answer_task(answer);
}

bool Admin_Soap::wait_answer_task(const std::string &answer)
{
  std::string const task = element(answer, "returnval");
  if (task.empty())
    return last_error_ = "no task in " + answer.substr(0, 600), false;
  return wait_task(task);
}

bool Admin_Soap::wait_task(const std::string &task)
{
  // Up to 1000 polls with 10 ms between them allow at least ten seconds. A state other than
  // success or error, such as queued or running, just leads to the next poll.
  for (int i = 0; i < 1000; ++i)
  {
    std::string answer;
    if (!call("<RetrievePropertiesEx xmlns=\"urn:vim25\"><_this type=\"PropertyCollector\">propertyCollector</_this>"
              "<specSet><propSet><type>Task</type><pathSet>info</pathSet></propSet><objectSet><obj type=\"Task\">" +
                task + "</obj></objectSet></specSet><options></options></RetrievePropertiesEx>",
              answer))
      return false;
    std::string const state = element(answer, "state");
    if (state == "success")
      return true;
    if (state == "error")
      return last_error_ = "task " + task + " failed: " + fault_type(answer) + ": " +
                           element(answer, "localizedMessage") + " (" + element(answer, "message") + ") " +
                           answer.substr(0, 800),
             false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return last_error_ = "task " + task + " did not end", false;
}
