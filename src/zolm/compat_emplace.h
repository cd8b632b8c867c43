#ifndef ZOLM_COMPAT_EMPLACE_H
#define ZOLM_COMPAT_EMPLACE_H

// Emplaces a key and a value into a map, with the map's own result (the
// position and whether the pair was inserted).

#include <utility>

template <typename Map, typename Key, typename Value>
auto compat_emplace(Map &map, Key &&key, Value &&value)
    -> decltype(map.emplace(std::forward<Key>(key), std::forward<Value>(value)))
{
  return map.emplace(std::forward<Key>(key), std::forward<Value>(value));
}

#endif
