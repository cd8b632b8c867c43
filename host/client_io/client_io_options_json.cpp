/*
 * Turns the storage client's options into a JSON object and back. The dump and the load mirror
 * each other member by member under the same names, so a new option has to be added to both.
 * Loading goes through Reader, whose lookups throw on a wrong type or range, and one catch at the
 * end turns the exception into the caller's error text. Options are assigned as they are read, so
 * those read before a failure stay changed.
 */
#include "client_io/client_io_options_json.h"
#include "runtime/hex_digit.h"

#include "json_spirit/json_spirit_secure_string.h"

#include <limits>
#include <stdexcept>

namespace
{
  using json_spirit::Array;
  using json_spirit::Object;
  using json_spirit::Value;

  // Writes two lowercase digits per byte, high half first, so 0x0f gives "0f". Keeping the leading
  // zero makes the text twice as long as the data, which bytes_of() relies on.
  std::string hex_of(const unsigned char *bytes, size_t n)
  {
    static const char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < n; ++i)
    {
      text += DIGITS[bytes[i] >> 4];
      text += DIGITS[bytes[i] & 15];
    }
    return text;
  }

  // Decodes into out and returns the number of bytes. The length is checked before anything is
  // written, so out cannot overflow: with a capacity of 32, 64 digits pass and 66 throw. A bad
  // digit throws midway, when the bytes before it are already replaced.
  size_t bytes_of(const std::string &text, unsigned char *out, size_t capacity, const char *key)
  {
    if (text.size() % 2 != 0 || text.size() / 2 > capacity)
      throw std::runtime_error(std::string("\"") + key + "\" is not a key of at most " + std::to_string(capacity) +
                               " bytes");
    for (size_t i = 0; i < text.size(); i += 2)
    {
      int const high = hex_digit_value(text[i]), low = hex_digit_value(text[i + 1]);
      if (high < 0 || low < 0)
        throw std::runtime_error(std::string("\"") + key + "\" is not hexadecimal");
      out[i / 2] = static_cast<unsigned char>(high * 16 + low);
    }
    return text.size() / 2;
  }

  // Typed access to the members of one object. It holds a reference, so the object must outlive
  // the reader. The getters leave out untouched when the member is absent, which is how defaults
  // survive a load.
  class Reader
  {
  public:
    explicit Reader(const Object &object) : object_(object) {}

    // Null means absent, a wrong type throws. The pointer leads into the object and is valid only
    // as long as that value is.
    const Value *find(const char *key, json_spirit::Value_type type) const
    {
      Object::const_iterator it = object_.find(key);
      if (it == object_.end())
        return nullptr;
      // The dump stores secrets as secure strings, so a request for str_type accepts both string
      // types. Without this, an object straight from the dump would be refused as mistyped.
      bool const text_like = type == json_spirit::str_type && it->second.type() == json_spirit::secure_str_type;
      if (it->second.type() != type && !text_like)
        throw std::runtime_error(std::string("\"") + key + "\" is mistyped");
      return &it->second;
    }

    // Both bounds are inclusive and must fit T, because the value is cast to T without another
    // check.
    template <class T>
    void number(const char *key, T &out, int64_t low, int64_t high) const
    {
      const Value *value = find(key, json_spirit::int_type);
      if (value == nullptr)
        return;
      // An unsigned value is compared before it is converted: 2^63 would become negative as an
      // int64_t. high must not be negative, since the cast would turn it into a huge limit.
      if (value->is_uint64() && value->get_uint64() > static_cast<uint64_t>(high))
        throw std::runtime_error(std::string("\"") + key + "\" is out of range");
      int64_t const n = value->get_int64();
      if (!value->is_uint64() && (n < low || n > high))
        throw std::runtime_error(std::string("\"") + key + "\" is out of range");
      out = static_cast<T>(value->is_uint64() ? static_cast<int64_t>(value->get_uint64()) : n);
    }

    void flag(const char *key, bool &out) const
    {
      const Value *value = find(key, json_spirit::bool_type);
      if (value != nullptr)
        out = value->get_bool();
    }

    void text(const char *key, std::string &out) const
    {
      const Value *value = find(key, json_spirit::str_type);
      if (value != nullptr)
        out = value->get_str();
    }

  private:
    const Object &object_;
  };

  Array dump_rates(const Rate_Limits::Entries_Type &entries)
  {
    Array array;
    for (const Rate_Control_Entry &entry : entries)
      array.push_back(Object{{"begin", static_cast<int64_t>(entry.begin)},
                             {"end", static_cast<int64_t>(entry.end)},
                             {"rate", static_cast<unsigned long long>(entry.rate)}});
    return array;
  }

  // Replaces the whole list: an absent member keeps the old entries, an empty array removes them.
  // If an element is bad, the elements before it have already been stored.
  void load_rates(const Reader &reader, const char *key, Rate_Limits::Entries_Type &entries)
  {
    const Value *value = reader.find(key, json_spirit::array_type);
    if (value == nullptr)
      return;
    entries.clear();
    for (const Value &element : value->get_array())
    {
      if (element.type() != json_spirit::obj_type)
        throw std::runtime_error(std::string("an element of \"") + key + "\" is not an object");
      Reader entry_reader(element.get_obj());
      Rate_Control_Entry entry;
      entry_reader.number("begin", entry.begin, 0, std::numeric_limits<uint32_t>::max());
      entry_reader.number("end", entry.end, 0, std::numeric_limits<uint32_t>::max());
      entry_reader.number("rate", entry.rate, 0, std::numeric_limits<int64_t>::max());
      entries.push_back(entry);
    }
  }
}

json_spirit::Object dump_client_io_options(const Client_IO_Base::Options &options)
{
  Object object;
  object["overwrite"] = options.overwrite;
  object["socket_timeout_seconds"] = options.socket_timeout_seconds;
  // The cast selects the unsigned JSON number, which Reader::number() recognises by is_uint64().
  object["max_seconds_retry"] = static_cast<unsigned long long>(options.max_seconds_retry);
  object["resumption_buffer_size"] = static_cast<unsigned long long>(options.resumption_buffer_size);
  object["forward"] = options.forward;
  object["dest_rate_limits"] = dump_rates(options.rate_limits.dest_rate_limits);
  object["src_rate_limits"] = dump_rates(options.rate_limits.src_rate_limits);
  // Enumerations travel as their numbers, so the dumping and the loading side must agree on the
  // enumerators' values.
  object["compression_method"] = static_cast<int>(options.compression_method);
  object["compression_level"] = options.compression_level;
  object["encryption_algorithm"] = static_cast<int>(options.encryption_algorithm);
  // Only the key_len bytes in use are written, and the length needs no member of its own: 16 bytes
  // become 32 digits, from which the load sets key_len to 16 again.
  object["key"] = json_spirit::Secure_String(hex_of(options.key, options.key_len));
  object["iv"] = json_spirit::Secure_String(hex_of(options.iv, options.iv_len));
  object["dedup_chunk_size"] = static_cast<unsigned long long>(options.dedup_chunk_size);
  object["dedup_max_memory_usage"] = static_cast<unsigned long long>(options.dedup_max_memory_usage);
  object["server_side_dedup"] = options.server_side_dedup;
  object["flush_after_write"] = options.flush_after_write;
  object["access_key"] = json_spirit::Secure_String(options.access_key);
  object["secret_key"] = json_spirit::Secure_String(options.secret_key);
  object["preferred_source_address"] = options.preferred_source_address;
  object["q4t_access_mode"] = static_cast<int>(options.q4t_access_mode);
  // JSON member names are text, so node number 7 becomes the name "7"; the load parses it back.
  Object nodes;
  for (const auto &node : options.node_addresses)
    nodes[std::to_string(node.first)] = node.second;
  object["node_addresses"] = nodes;
  Object extra;
  for (const auto &option : options.extra_options)
    extra[option.first] = json_spirit::Secure_String(option.second);
  object["extra_options"] = extra;
  Array initiators;
  for (const std::string &initiator : options.scan_initiators)
    initiators.push_back(initiator);
  object["scan_initiators"] = initiators;
  return object;
}

bool load_client_io_options(const json_spirit::Object &object, Client_IO_Base::Options &options, std::string &error)
{
  try
  {
    Reader r(object);
    r.flag("overwrite", options.overwrite);
    r.number("socket_timeout_seconds", options.socket_timeout_seconds, 0, std::numeric_limits<int>::max());
    r.number("max_seconds_retry", options.max_seconds_retry, 0, std::numeric_limits<int64_t>::max());
    r.number("resumption_buffer_size", options.resumption_buffer_size, 0, std::numeric_limits<int64_t>::max());
    r.flag("forward", options.forward);
    load_rates(r, "dest_rate_limits", options.rate_limits.dest_rate_limits);
    load_rates(r, "src_rate_limits", options.rate_limits.src_rate_limits);
    // number() needs an integer to write to. Starting from the current value means that an absent
    // member casts back to the same method; the cipher and the access mode below work the same
    // way.
    int method = options.compression_method;
    // COMPR_MAX only marks the end of the enumeration, so the highest accepted value is one below
    // it.
    r.number("compression_method", method, COMPR_NONE, COMPR_MAX - 1);
    options.compression_method = static_cast<Compression_Method>(method);
    r.number("compression_level", options.compression_level, std::numeric_limits<int>::min(),
             std::numeric_limits<int>::max());
    int cipher = options.encryption_algorithm;
    r.number("encryption_algorithm", cipher, ENCRYPT_NONE, ENCRYPT_SM4_CBC);
    options.encryption_algorithm = static_cast<Encryption_Algorithm>(cipher);
    std::string hex;
    // Presence is tested first because text() leaves hex empty for an absent member, and decoding
    // that would set key_len to 0 and drop the key already in options.
    if (r.find("key", json_spirit::str_type) != nullptr)
    {
      r.text("key", hex);
      options.key_len = bytes_of(hex, options.key, sizeof options.key, "key");
    }
    // hex may still hold the key's digits here. Without this test an absent iv would be decoded
    // from them.
    if (r.find("iv", json_spirit::str_type) != nullptr)
    {
      r.text("iv", hex);
      options.iv_len = bytes_of(hex, options.iv, sizeof options.iv, "iv");
    }
    r.number("dedup_chunk_size", options.dedup_chunk_size, 0, std::numeric_limits<int64_t>::max());
    r.number("dedup_max_memory_usage", options.dedup_max_memory_usage, 0, std::numeric_limits<int64_t>::max());
    r.flag("server_side_dedup", options.server_side_dedup);
    r.flag("flush_after_write", options.flush_after_write);
    r.text("access_key", options.access_key);
    r.text("secret_key", options.secret_key);
    r.text("preferred_source_address", options.preferred_source_address);
    int mode = options.q4t_access_mode;
    r.number("q4t_access_mode", mode, Client_IO_Base::Q4T_Access_Auto, Client_IO_Base::Q4T_Access_RPC);
    options.q4t_access_mode = static_cast<Client_IO_Base::Q4T_Access_Mode>(mode);
    if (const Value *nodes = r.find("node_addresses", json_spirit::obj_type))
    {
      // Cleared only once the member is known to be present: the new map replaces the old one and
      // is not merged into it.
      options.node_addresses.clear();
      for (const auto &node : nodes->get_obj())
      {
        // Nine digits are at most 999999999, which fits uint32_t, so std::stoul cannot overflow;
        // ten digits could exceed 4294967295. The test for digits also keeps out signs and spaces,
        // which std::stoul would accept.
        if (node.second.type() != json_spirit::str_type || node.first.empty() ||
            node.first.find_first_not_of("0123456789") != std::string::npos || node.first.size() > 9)
          throw std::runtime_error("\"node_addresses\" holds an entry that is not a node number and an address");
        options.node_addresses[static_cast<uint32_t>(std::stoul(node.first))] = node.second.get_str();
      }
    }
    if (const Value *extra = r.find("extra_options", json_spirit::obj_type))
    {
      options.extra_options.clear();
      for (const auto &option : extra->get_obj())
      {
        // These values are not fetched through Reader::find(), so both string types have to be
        // allowed here again: the dump writes them as secure strings.
        if (option.second.type() != json_spirit::str_type && option.second.type() != json_spirit::secure_str_type)
          throw std::runtime_error("\"extra_options\" holds a value that is not text");
        options.extra_options[option.first] = option.second.get_str();
      }
    }
    if (const Value *initiators = r.find("scan_initiators", json_spirit::array_type))
    {
      options.scan_initiators.clear();
      for (const Value &initiator : initiators->get_array())
      {
        if (initiator.type() != json_spirit::str_type)
          throw std::runtime_error("\"scan_initiators\" holds a value that is not text");
        options.scan_initiators.push_back(initiator.get_str());
      }
    }
  }
  catch (const std::exception &e)
  {
    // Catching std::exception covers the errors thrown above as well as those of the standard
    // library, such as a failed allocation.
    error = e.what();
    return false;
  }
  return true;
}
