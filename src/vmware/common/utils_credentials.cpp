// What a job, a management request or a servant needs before it reaches
// vSphere: the endpoint's credentials from the backup server, the VDDK
// release and its parameter file, the servant's environment, and the
// servant's own connection options.

#include "vmware/common/utils.h"

#include "vmware/common/vmware_connect_params.h"

#include "ace_ext/fstream.h"
#include "json_rpc/global_json_rpc_channel.h"
#include "json_rpc/json_rpc_response.h"
#include "json_rpc/json_rpc_session.h"
#include "json_spirit/assign.h"
#include "json_spirit/extract.h"
#include "json_spirit/json_dump.h"
#include "runtime/get_env_r.h"
#include "runtime/install_root.h"
#include "runtime/password_cipher.h"
#include "runtime/path_conf.h"
#include "servant/servant.h"
#include "zolm/check_macros.h"
#include "zolm/natoi.h"
#include "zolm/string_sprintf.h"

#include <ace/Get_Opt.h>
#include <ace/Log_Msg.h>
#include <openssl/crypto.h>

#include <fcntl.h>

#include <cerrno>
#include <exception>
#include <string>

using json_spirit::Object;
using json_spirit::Value;

namespace
{
  // Gets the login data, files and environment that a vSphere job relies on. One get_host_info
  // asks the backup server for a host and hands the JSON answer to the other, which checks the
  // fields and deciphers the password into the VMware_Login. prepare_vddk_params writes the
  // time-outs and log levels to a file, and init_servant can pass such a file's path to the
  // servant, along with the library path and the VDDK version. The VMware_Connect_Params singleton
  // is shared: prepare_soap_params sets its send, recv, connect and socket time-outs, while
  // prepare_vddk_params reads four others.
  const char SERVANT_CONF_PREFIX[] = "/etc/opt/quorvan/kestrum3/$COMPONENT/servant";
  // init_servant fills in the major and minor number: version 7.0 gives
  // /opt/quorvan/kestrum3/vddk/7.0/lib64, which then goes through product_path.
  const char VDDK_LIB_DIR[] = "/opt/quorvan/kestrum3/vddk/%u.%u/lib64";

  // The answer as it may be logged: the password, even enciphered, is left
  // out and only its presence shown.
  std::string loggable_answer(const Object &obj)
  {
    Object copy(obj);
    auto password = copy.find("password");
    // An answer without a password gets no such member added, so the log still tells a missing
    // password from a left-out one.
    if (password != copy.end())
      password->second = Value(json_spirit::Secure_String(std::string("left out")));
    return JSON_Dump(copy).str();
  }

  // The inherited search path with its empty entries dropped: an empty entry
  // (a leading, trailing or doubled ':') makes the loader search the current
  // directory.
  std::string non_empty_entries(const std::string &path)
  {
    // Traced with "/a::/b:": "/a" is taken, the doubled ':' gives a zero-length piece that is
    // skipped, "/b" is added after a ':', and the piece after the last ':' is empty too. The
    // result is "/a:/b". At the last piece end equals path.size(), so begin moves past it and the
    // loop ends.
    std::string out;
    size_t begin = 0;
    while (begin <= path.size())
    {
      size_t end = path.find(':', begin);
      if (end == std::string::npos)
        end = path.size();
      if (end > begin)
      {
        if (!out.empty())
          out += ':';
        out.append(path, begin, end - begin);
      }
      begin = end + 1;
    }
    return out;
  }
}

bool get_host_info(const std::string &uuid, VMware_Login &login_info)
{
  JSON_RPC_Session session(Global_JSON_RPC_Channel::instance());
  JSON_RPC_Object_var request = session.make_rpc_request("vmware.query", json_spirit::Object_Maker()("uuid", uuid));
  JSON_RPC_Object_var response;
  // The order matters: request is tested before it is sent, and response before its type is read.
  // An error answer also ends up here, since its type is not TYPE_RESPONSE.
  if (request.get() == nullptr || !session.request(request, response, 0) || response.get() == nullptr ||
      response->type() != JSON_RPC_Object::TYPE_RESPONSE)
  {
    // The cast yields null for an empty response as well, so the server's own code and message are
    // logged only if it really sent an error; the general line below follows in both cases.
    const JSON_RPC_Response *error = dynamic_cast<const JSON_RPC_Response *>(response.get());
    if (error != nullptr && error->type() == JSON_RPC_Object::TYPE_RESPONSE_ERROR)
      ACE_ERROR((LM_ERROR, ACE_TEXT("The backup server answered 'vmware.query' with error %d: %C\n"),
                 error->error_code(), error->error_message().c_str()));
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to request 'vmware.query'.\n")));
    return false;
  }
  const JSON_RPC_Response *answer = static_cast<const JSON_RPC_Response *>(response.get());
  if (answer->result().type() != json_spirit::obj_type)
  {
    ACE_ERROR((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, result is not object!\n")));
    return false;
  }
  return get_host_info(answer->result().get_obj(), login_info);
}

// Returns true only once the password is deciphered. Host, user name and port are written straight
// into login_info as they are read, so after a false return it may be partly filled and must not
// be used.
bool get_host_info(const Object &obj, VMware_Login &login_info)
{
  std::string ciphertext;
  try
  {
    // Read as 64 bits so that the range test sees the number as sent: 65979 cast directly to
    // uint16_t would become 443.
    int64_t port = 0;
    json_spirit::extract_or_throw(obj)("address", login_info.host)("password", ciphertext)(
      "username", login_info.username)("port", port);
    // A port outside 16 bits would otherwise be cut to some other port.
    if (port < 1 || port > 65535)
      throw std::runtime_error("\"port\" is out of range");
    login_info.port = static_cast<uint16_t>(port);
    json_spirit::extract_or_throw(obj)("ssl", login_info.ssl);
  }
  catch (const std::exception &)
  {
    // The ciphertext may already be filled when a later check throws, for instance on a bad port.
    OPENSSL_cleanse(&ciphertext[0], ciphertext.size());
    ACE_ERROR((LM_ERROR, ACE_TEXT("Invalid host info '%C'\n"), loggable_answer(obj).c_str()));
    return false;
  }
  if (ciphertext.empty())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Invalid host info, missing password\n")));
    return false;
  }
  std::string key;
  std::string plain;
  bool const deciphered = read_password_key(key) && decrypt_string(ciphertext, key.data(), key.size(), plain);
  // Wiped before the result is looked at, so that success and failure both pass through here. An
  // empty key is fine: the length is then 0.
  OPENSSL_cleanse(&key[0], key.size());
  if (!deciphered)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to decipher the password of host %C.\n"), login_info.host.c_str()));
    return false;
  }
  // The swap hands over the deciphered buffer without making another copy; plain is left with
  // whatever password login_info held before, and that is what gets wiped next.
  login_info.password.swap(plain);
  OPENSSL_cleanse(&plain[0], plain.size());
  return true;
}

// Raises anything older than VDDK_60 to 6.0 and returns a later version unchanged. init_servant
// builds the library directory from these same two numbers, with no fallback to a neighbouring
// release.
VM_Version get_vddk_version(const VM_Version &vsphere_version)
{
  if (vsphere_version <= VDDK_60)
    return VM_Version(6, 0);
  return vsphere_version;
}

// Replaces whatever the file at path held. After a false return the file may exist but be cut
// short, so only the return value tells whether it can be used.
bool prepare_vddk_params(const char *path, unsigned int transport_log_level, unsigned int nfc_log_level)
{
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(path, false);
  ACE_ofstream out(8192);
  if (out.open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640, false) != 0)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to open %C to write.\n"), path));
    return false;
  }
  VMware_Connect_Params *params = VMware_Connect_Params::instance();
  out << "vixDiskLib.nfc.AcceptTimeoutMs=" << params->accept_timeout() << "\n"
      << "vixDiskLib.nfc.RequestTimeoutMs=" << params->request_timeout() << "\n"
      << "vixDiskLib.nfc.ReadTimeoutMs=" << params->read_timeout() << "\n"
      << "vixDiskLib.nfc.WriteTimeoutMs=" << params->write_timeout() << "\n"
      << "vixDiskLib.transport.LogLevel=" << transport_log_level << "\n"
      << "vixDiskLib.nfc.LogLevel=" << nfc_log_level << "\n";
  // A full disk shows only when the buffer is written out: VDDK must not be
  // started on a file that lost its time-outs.
  if (!out || out.close() != 0)
  {
    // %m prints the text for errno, so the stream's own error has to be put there first.
    errno = out.last_error();
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to write %C, %m\n"), path));
    return false;
  }
  return true;
}

// Prepares the servant without starting it. The variables go into the servant's process options,
// not into the environment of this process. A null vddk_params_path is allowed and leaves
// VDDK_CONNECT_PARAMS unset here.
bool init_servant(Servant &servant, const char *servant_name, VM_Version vddk_version, const char *vddk_params_path)
{
  Path_Conf conf(SERVANT_CONF_PREFIX, "vmware", false, "svc.conf", 0750);
  if (!conf.valid() || !servant.reset("starter", conf.c_str(), nullptr, nullptr, servant_name))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to init vmware servant\n")));
    return false;
  }
  std::string library_path =
    product_path(string_sprintf(VDDK_LIB_DIR, vddk_version.major_, vddk_version.minor_));
  std::string const inherited = non_empty_entries(get_env_r("LD_LIBRARY_PATH"));
  // The VDDK directory stays in front so that the loader searches it before the inherited ones.
  // The test keeps a lone ':' from being added, which would itself make an empty entry.
  if (!inherited.empty())
    library_path += ":" + inherited;

  ACE_Process_Options &options = servant.process_options();
  bool ok = options.setenv(ACE_TEXT("LD_LIBRARY_PATH"), ACE_TEXT("%s"), library_path.c_str()) == 0 &&
            options.setenv(ACE_TEXT("VDDK_VERSION"), ACE_TEXT("%u.%u"), vddk_version.major_, vddk_version.minor_) == 0;
  if (ok && vddk_params_path != nullptr)
    ok = options.setenv(ACE_TEXT("VDDK_CONNECT_PARAMS"), ACE_TEXT("%s"), vddk_params_path) == 0;
  if (!ok)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to init vmware servant\n")));
    return false;
  }
  return true;
}

// Reports bad options in the log and still returns true, so the return value does not show that an
// option was refused.
bool prepare_soap_params(int argc, char **argv)
{
  // The 0 after the option string makes parsing start at argv[0], so an option in the first place
  // is read too. PERMUTE_ARGS lets options stand between other arguments.
  ACE_Get_Opt get_opt(argc, argv, ACE_TEXT(""), 0, 0, ACE_Get_Opt::PERMUTE_ARGS, 0);
  get_opt.long_option(ACE_TEXT("send"), 's', ACE_Get_Opt::ARG_REQUIRED);
  get_opt.long_option(ACE_TEXT("recv"), 'r', ACE_Get_Opt::ARG_REQUIRED);
  get_opt.long_option(ACE_TEXT("connect"), 'c', ACE_Get_Opt::ARG_REQUIRED);
  get_opt.long_option(ACE_TEXT("socket"), 'k', ACE_Get_Opt::ARG_REQUIRED);

  VMware_Connect_Params *params = VMware_Connect_Params::instance();
  int option;
  while ((option = get_opt()) != EOF)
  {
    // The switch only picks the setter; the value is checked once below for all four options
    // before the setter is called.
    void (VMware_Connect_Params::*setter)(int) = nullptr;
    switch (option)
    {
    case 's': setter = &VMware_Connect_Params::send_timeout; break;
    case 'r': setter = &VMware_Connect_Params::recv_timeout; break;
    case 'c': setter = &VMware_Connect_Params::connect_timeout; break;
    case 'k': setter = &VMware_Connect_Params::socket_timeout; break;
    default:
      ACE_ERROR((LM_ERROR, ACE_TEXT("Unkown VMware connect param -%c.\n"), option));
      continue;
    }
    // Whole seconds from 1 up: a wrapped or zero time-out would mean waiting
    // for ever, so such a value leaves the setting as it was.
    const char *text = get_opt.opt_arg();
    const char *end = nullptr;
    // end shows where the number stopped: "30" is taken as 30, while "30s" stops at the 's' and is
    // refused, as are "0" and "-5" by the lower bound.
    int const seconds = natoi<int>(text, nullptr, &end);
    if (errno != 0 || end == text || *end != '\0' || seconds < 1)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Invalid VMware connect param --%C %C, kept the earlier value.\n"),
                 get_opt.long_option(), text != nullptr ? text : ""));
      continue;
    }
    (params->*setter)(seconds);
  }
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Web Services SOAP send timeout: %ds\n"), params->send_timeout()));
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Web Services SOAP recv timeout: %ds\n"), params->recv_timeout()));
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Web Services SOAP connect timeout: %ds\n"), params->connect_timeout()));
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("VMware socket timeout: %ds\n"), params->socket_timeout()));
  return true;
}
