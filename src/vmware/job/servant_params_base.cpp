/*
 * Turns a servant request's parameters into JSON and back. Writing goes through dump, which lets
 * the derived class make the shared members and then add the machine's to the same object. Reading
 * goes through load, which hands the object to the derived load_members and then the same value to
 * the login. The helpers throw at a bad member, and load turns that into false with a reason.
 */
#include "vmware/job/servant_params_base.h"

#include "vmware/job/restore_json_members.h"

#include "json_spirit/checked_extract.h"
#include "json_spirit/json_spirit_secure_string.h"

#include <stdexcept>

Servant_Params_Base::Servant_Params_Base() : backupd_port(50305), backupd_ssl(false) {}

Servant_Params_Base::~Servant_Params_Base() = default;

bool Servant_Params_Base::is_plain_name(const std::string &text)
{
  if (text.empty() || text == "." || text == "..")
    return false;
  // The cast matters where char is signed: the UTF-8 byte 0xC3 would read as -61, fall below 0x20
  // and make an accented name be refused.
  for (char c : text)
    if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return false;
  return true;
}

json_spirit::Object Servant_Params_Base::dump() const
{
  json_spirit::Object params = dump_shared();
  add_machine(params);
  return params;
}

void Servant_Params_Base::dump_job_members(json_spirit::Object &params) const
{
  params["def_id"] = def_id;
  params["resource_uuid"] = resource_uuid;
  params["options"] = options;
  params["host_uuid"] = host_uuid;
  params["client_io_options"] = client_io_options;
  params["backupd_host"] = backupd_host;
  params["backupd_port"] = static_cast<int>(backupd_port);
  params["backupd_ssl"] = backupd_ssl;
  // Written to the servant, masked in every log line, as the password is.
  params["access_key"] = json_spirit::Secure_String(access_key);
}

void Servant_Params_Base::add_machine_members(json_spirit::Object &params) const
{
  params["vm_uuid"] = vm_uuid;
  params["instance_uuid"] = instance_uuid;
  params["vm_moid"] = vm_moid;
  // The login's members lie flat beside the others, not in an object of their own; one with the
  // same key replaces what was written before.
  for (const json_spirit::Object::value_type &member : login.dump())
    params[member.first] = member.second;
}

void Servant_Params_Base::load_storage_members(const json_spirit::Object &params)
{
  options = restore_json::required(params, "options", json_spirit::obj_type).get_obj();
  client_io_options = restore_json::required(params, "client_io_options", json_spirit::obj_type).get_obj();
  backupd_host = restore_json::required_text(params, "backupd_host");
  access_key = restore_json::required_text(params, "access_key");
}

void Servant_Params_Base::load_optional_storage_members(const json_spirit::Object &params)
{
  json_spirit::checked_extract(params)("host_uuid", host_uuid)("backupd_port", backupd_port)("backupd_ssl",
                                                                                            backupd_ssl);
}

bool Servant_Params_Base::load(const json_spirit::Value &value, std::string &error)
{
  try
  {
    if (value.type() != json_spirit::obj_type)
      throw std::runtime_error("the params are not an object");
    load_members(value.get_obj());
  }
  catch (const std::exception &e)
  {
    error = e.what();
    return false;
  }
  // The login reads the whole value because its members were written flat. The other fields are
  // already filled by now, so a false return leaves the object partly loaded.
  if (!login.load(value))
  {
    error = "the endpoint's login members are mistyped";
    return false;
  }
  return true;
}
