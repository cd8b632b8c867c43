#include "client_io/client_io_options_json.h"

#include "json_spirit/json_spirit_secure_string.h"

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace
{
  const char HEX[] = "0123456789abcdef";

  std::string to_hex(const unsigned char *data, size_t length)
  {
    std::string text;
    for (size_t i = 0; i < length; ++i)
    {
      text += HEX[data[i] >> 4];
      text += HEX[data[i] & 0x0f];
    }
    return text;
  }

  int hex_digit(char c)
  {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
      return c - 'A' + 10;
    return -1;
  }

  size_t from_hex(const std::string &text, unsigned char *out, size_t capacity, const char *key)
  {
    if (text.size() % 2 != 0 || text.size() / 2 > capacity)
      throw std::runtime_error(std::string("\"") + key + "\" is not hex of a usable length");
    for (size_t i = 0; i < text.size() / 2; ++i)
    {
      int const high = hex_digit(text[2 * i]), low = hex_digit(text[2 * i + 1]);
      if (high < 0 || low < 0)
        throw std::runtime_error(std::string("\"") + key + "\" is not hex");
      out[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return text.size() / 2;
  }

  const json_spirit::Value *member(const json_spirit::Object &object, const char *key, json_spirit::Value_type type)
  {
    json_spirit::Object::const_iterator it = object.find(key);
    if (it == object.end() || it->second.is_null())
      return nullptr;
    bool const text_like = type == json_spirit::str_type && it->second.type() == json_spirit::secure_str_type;
    if (it->second.type() != type && !text_like)
      throw std::runtime_error(std::string("\"") + key + "\" is of another kind");
    return &it->second;
  }

  template <class T>
  void read_number(const json_spirit::Object &object, const char *key, T &out)
  {
    const json_spirit::Value *value = member(object, key, json_spirit::int_type);
    if (value == nullptr)
      return;
    bool const negative = !value->is_uint64() && value->get_int64() < 0;
    if (negative ? (!std::numeric_limits<T>::is_signed ||
                    value->get_int64() < static_cast<int64_t>(std::numeric_limits<T>::min()))
                 : value->get_uint64() > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      throw std::runtime_error(std::string("\"") + key + "\" is out of range");
    out = negative ? static_cast<T>(value->get_int64()) : static_cast<T>(value->get_uint64());
  }

  void read_flag(const json_spirit::Object &object, const char *key, bool &out)
  {
    const json_spirit::Value *value = member(object, key, json_spirit::bool_type);
    if (value != nullptr)
      out = value->get_bool();
  }

  void read_text(const json_spirit::Object &object, const char *key, std::string &out)
  {
    const json_spirit::Value *value = member(object, key, json_spirit::str_type);
    if (value != nullptr)
      out = value->get_str();
  }

  json_spirit::Array dump_rates(const Rate_Limits::Entries_Type &entries)
  {
    json_spirit::Array rates;
    for (const Rate_Control_Entry &entry : entries)
      rates.push_back(json_spirit::Object{{"begin", static_cast<int64_t>(entry.begin)},
                                          {"end", static_cast<int64_t>(entry.end)},
                                          {"rate", static_cast<unsigned long long>(entry.rate)}});
    return rates;
  }

  void read_rates(const json_spirit::Object &object, const char *key, Rate_Limits::Entries_Type &out)
  {
    const json_spirit::Value *value = member(object, key, json_spirit::array_type);
    if (value == nullptr)
      return;
    Rate_Limits::Entries_Type entries;
    for (const json_spirit::Value &element : value->get_array())
    {
      if (element.type() != json_spirit::obj_type)
        throw std::runtime_error(std::string("an element of \"") + key + "\" is not an object");
      Rate_Control_Entry entry;
      read_number(element.get_obj(), "begin", entry.begin);
      read_number(element.get_obj(), "end", entry.end);
      read_number(element.get_obj(), "rate", entry.rate);
      entries.push_back(entry);
    }
    out = std::move(entries);
  }

  template <class Enum>
  void read_enum(const json_spirit::Object &object, const char *key, Enum &out, int limit)
  {
    int value = static_cast<int>(out);
    read_number(object, key, value);
    if (value < 0 || value >= limit)
      throw std::runtime_error(std::string("\"") + key + "\" is out of range");
    out = static_cast<Enum>(value);
  }
}

json_spirit::Object dump_client_io_options(const Client_IO_Base::Options &options)
{
  json_spirit::Object object;
  object["overwrite"] = options.overwrite;
  object["socket_timeout_seconds"] = options.socket_timeout_seconds;
  object["max_seconds_retry"] = static_cast<unsigned long long>(options.max_seconds_retry);
  object["resumption_buffer_size"] = static_cast<unsigned long long>(options.resumption_buffer_size);
  object["forward"] = options.forward;
  object[Rate_Limits::dest_key] = dump_rates(options.rate_limits.dest_rate_limits);
  object[Rate_Limits::src_key] = dump_rates(options.rate_limits.src_rate_limits);
  object["compression_method"] = static_cast<int>(options.compression_method);
  object["compression_level"] = options.compression_level;
  object["encryption_algorithm"] = static_cast<int>(options.encryption_algorithm);
  object["key"] = json_spirit::Secure_String(to_hex(options.key, options.key_len));
  object["iv"] = json_spirit::Secure_String(to_hex(options.iv, options.iv_len));
  object["dedup_chunk_size"] = static_cast<unsigned long long>(options.dedup_chunk_size);
  object["dedup_max_memory_usage"] = static_cast<unsigned long long>(options.dedup_max_memory_usage);
  object["server_side_dedup"] = options.server_side_dedup;
  object["flush_after_write"] = options.flush_after_write;
  object["access_key"] = json_spirit::Secure_String(options.access_key);
  object["secret_key"] = json_spirit::Secure_String(options.secret_key);
  object["preferred_source_address"] = options.preferred_source_address;
  object["q4t_access_mode"] = static_cast<int>(options.q4t_access_mode);
  json_spirit::Object nodes;
  for (const auto &node : options.node_addresses)
    nodes[std::to_string(node.first)] = node.second;
  object["node_addresses"] = nodes;
  json_spirit::Object extra;
  for (const auto &header : options.extra_options)
    extra[header.first] = json_spirit::Secure_String(header.second);
  object["extra_options"] = extra;
  json_spirit::Array initiators;
  for (const std::string &initiator : options.scan_initiators)
    initiators.push_back(initiator);
  object["scan_initiators"] = initiators;
  return object;
}

bool load_client_io_options(const json_spirit::Object &object, Client_IO_Base::Options &options, std::string &error)
{
  Client_IO_Base::Options read = options;
  try
  {
    read_flag(object, "overwrite", read.overwrite);
    read_number(object, "socket_timeout_seconds", read.socket_timeout_seconds);
    read_number(object, "max_seconds_retry", read.max_seconds_retry);
    read_number(object, "resumption_buffer_size", read.resumption_buffer_size);
    read_flag(object, "forward", read.forward);
    read_rates(object, Rate_Limits::dest_key, read.rate_limits.dest_rate_limits);
    read_rates(object, Rate_Limits::src_key, read.rate_limits.src_rate_limits);
    read_enum(object, "compression_method", read.compression_method, COMPR_MAX);
    read_number(object, "compression_level", read.compression_level);
    read_enum(object, "encryption_algorithm", read.encryption_algorithm, ENCRYPT_SM4_CBC + 1);
    std::string hex;
    if (member(object, "key", json_spirit::str_type) != nullptr)
    {
      read_text(object, "key", hex);
      read.key_len = from_hex(hex, read.key, sizeof read.key, "key");
    }
    if (member(object, "iv", json_spirit::str_type) != nullptr)
    {
      read_text(object, "iv", hex);
      read.iv_len = from_hex(hex, read.iv, sizeof read.iv, "iv");
    }
    read_number(object, "dedup_chunk_size", read.dedup_chunk_size);
    read_number(object, "dedup_max_memory_usage", read.dedup_max_memory_usage);
    read_flag(object, "server_side_dedup", read.server_side_dedup);
    read_flag(object, "flush_after_write", read.flush_after_write);
    read_text(object, "access_key", read.access_key);
    read_text(object, "secret_key", read.secret_key);
    read_text(object, "preferred_source_address", read.preferred_source_address);
    read_enum(object, "q4t_access_mode", read.q4t_access_mode, Client_IO_Base::Q4T_Access_RPC + 1);
    if (const json_spirit::Value *nodes = member(object, "node_addresses", json_spirit::obj_type))
    {
      read.node_addresses.clear();
      for (const auto &node : nodes->get_obj())
      {
        size_t used = 0;
        unsigned long id = 0;
        try
        {
          id = std::stoul(node.first, &used);
        }
        catch (const std::exception &)
        {
          used = 0;
        }
        if (used == 0 || used != node.first.size() || id > UINT32_MAX || node.second.type() != json_spirit::str_type)
          throw std::runtime_error("\"node_addresses\" holds a member that is not a node address");
        read.node_addresses[static_cast<uint32_t>(id)] = node.second.get_str();
      }
    }
    if (const json_spirit::Value *extra = member(object, "extra_options", json_spirit::obj_type))
    {
      read.extra_options.clear();
      for (const auto &header : extra->get_obj())
      {
        if (header.second.type() != json_spirit::str_type && header.second.type() != json_spirit::secure_str_type)
          throw std::runtime_error("\"extra_options\" holds a member that is not text");
        read.extra_options[header.first] = header.second.get_str();
      }
    }
    if (const json_spirit::Value *initiators = member(object, "scan_initiators", json_spirit::array_type))
    {
      read.scan_initiators.clear();
      for (const json_spirit::Value &initiator : initiators->get_array())
      {
        if (initiator.type() != json_spirit::str_type)
          throw std::runtime_error("\"scan_initiators\" holds a member that is not text");
        read.scan_initiators.push_back(initiator.get_str());
      }
    }
  }
  catch (const std::exception &e)
  {
    error = e.what();
    return false;
  }
  options = read;
  return true;
}
