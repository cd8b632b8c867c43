// The catalogue side of a restore: each requested backup set with its
// ancestors back to a full set (or a merge set alone) gives every disk its
// stack of image sets, oldest on top; the disks are then bound to the
// machine's current disks.

#include "vmware/servant/restore_servant_handler.h"

#include "backup_set/common/backup_set_storage_selector.h"
#include "job/job_alert.h"

#include <ace/Log_Msg.h>

#include <map>
#include <stdexcept>

namespace
{
  // Throws when the key is missing or has another type. In get_catalogs the exception drops that
  // one catalogue with its disks, and the others go on. The reference points into the object and
  // lives only as long as it does.
  const json_spirit::Value &required(const json_spirit::Object &object, const char *key, json_spirit::Value_type type)
  {
    json_spirit::Object::const_iterator it = object.find(key);
    if (it == object.end())
      throw std::runtime_error(std::string("missing \"") + key + "\"");
    if (it->second.type() != type)
      throw std::runtime_error(std::string("value of \"") + key + "\" is of the wrong type");
    return it->second;
  }

  // Only absence is tolerated, as null; a value that is present with the wrong type still throws.
  const json_spirit::Value *optional(const json_spirit::Object &object, const char *key, json_spirit::Value_type type)
  {
    json_spirit::Object::const_iterator it = object.find(key);
    if (it == object.end())
      return nullptr;
    if (it->second.type() != type)
      throw std::runtime_error(std::string("value of \"") + key + "\" is of the wrong type");
    return &it->second;
  }

  const std::string &text(const json_spirit::Object &object, const char *key)
  {
    return required(object, key, json_spirit::str_type).get_str();
  }

  uint64_t size_of(const json_spirit::Object &object, const char *key)
  {
    const json_spirit::Value &value = required(object, key, json_spirit::int_type);
    // A value held as unsigned skips the sign test, so sizes above the signed 64-bit range are
    // accepted.
    if (!value.is_uint64() && value.get_int64() < 0)
      throw std::runtime_error(std::string("value of \"") + key + "\" is negative");
    return value.get_uint64();
  }

  // Several pieces may share a key, since one disk's image can be split into parts; equal keys
  // keep the order in which they were inserted. The pointers lead into the catalogue answer and
  // must not outlive it.
  typedef std::multimap<std::string, const json_spirit::Object *> Piece_Map;
}

// Walks each requested catalogue from its set towards the ancestors and gives every requested disk
// one Path per set that holds it. A catalogue that cannot be fetched, is malformed or has no
// complete chain is dropped with its disks, and the result is still true; only a disk without a
// key makes it false. Both totals are added to and not reset, so the caller sets their start
// values. Afterwards disks_ may be smaller or even empty, and validate_disks still has to bind
// what is left.
bool VMware_Restore_Servant_Handler::get_catalogs(uint64_t &total_set_size, int &total_disks)
{
  for (auto catalog = disks_.begin(); catalog != disks_.end();)
  {
    const std::string &catalog_uuid = catalog->first;
    std::vector<Disk> &disks = catalog->second;
    json_spirit::Object filter;
    filter["uuid"] = catalog_uuid;
    filter["resource_uuid"] = resource_uuid_;
    filter["cmode"] = "rb_orm_rows";
    json_spirit::Value answer;
    if (!catalog_oper_ptr_->get_view("vmware", "restore", filter, answer) || answer.type() != json_spirit::obj_type)
    {
      add_agent_alert(LV_ERROR, AGENT_VMWARE_CODE_GET_CATALOG_FAILED);
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get catalog %C, skip restoring %d disks\n"), catalog_uuid.c_str(),
                 static_cast<int>(disks.size())));
      // catalog_uuid and disks refer into the entry erased here, so the messages have to come
      // first. The same holds for the two erasures further down.
      catalog = disks_.erase(catalog);
      continue;
    }
    bool resolved = false;
    // Sizes are counted only for a chain that resolves.
    uint64_t catalog_set_size = 0;
    try
    {
      std::string expected;
      bool first = true;
      for (const json_spirit::Value &row_value : required(answer.get_obj(), "rows", json_spirit::array_type).get_array())
      {
        if (row_value.type() != json_spirit::obj_type)
          throw std::runtime_error("a row is not an object");
        const json_spirit::Object &row = row_value.get_obj();
        bool const merge = text(row, "type") == "merge";
        const std::string &uuid = text(row, "uuid");
        // Rows are passed over once, so a parent must come after its child. For rows C (parent B),
        // X, B (parent A) and A (parent A), C is taken as the first, X is skipped, then B and A
        // follow. Had B stood before C, the chain would stay unresolved.
        if (!expected.empty() && expected != uuid)
          continue;
        // Each set is read from where it lies: the sets of one machine may
        // be a merge set and ordinary sets, in different pools.
        Set_Place place;
        place.merge = merge;
        if (merge)
        {
          ACE_DEBUG((LM_DEBUG, ACE_TEXT("Restore from merge backup set.\n")));
          is_merge_ = true;
          place.snapshot_id = text(row, "snapshot_id");
        }
        place.pool_uuid = set_pool(required(row, "storages", json_spirit::array_type).get_array());
        const json_spirit::Array &pieces = required(row, "pieces", json_spirit::array_type).get_array();
        // Tags and custom fields come only from the first row taken; those of its ancestors are
        // older and would bring back values changed since.
        if (first)
        {
          const json_spirit::Value *tags = optional(row, "tags", json_spirit::array_type);
          if (opts_.restore_tags_ && tags != nullptr)
            for (const json_spirit::Value &tag : tags->get_array())
              if (tag.type() == json_spirit::str_type)
                tags_.push_back(tag.get_str());
          const json_spirit::Value *fields = optional(row, "custom_fields", json_spirit::array_type);
          if (opts_.restore_custom_fields_ && fields != nullptr)
            for (const json_spirit::Value &field : fields->get_array())
              if (field.type() == json_spirit::obj_type)
                custom_fields_.emplace_back(
                    static_cast<int>(required(field.get_obj(), "id", json_spirit::int_type).get_int64()),
                    text(field.get_obj(), "value"));
          first = false;
        }
        // Built anew for each set, so that a disk is matched only with pieces of the row at hand.
        Piece_Map disk_pieces, lun_pieces;
        for (const json_spirit::Value &piece_value : pieces)
        {
          if (piece_value.type() != json_spirit::obj_type)
            throw std::runtime_error("a piece is not an object");
          const json_spirit::Object &piece = piece_value.get_obj();
          const json_spirit::Object &attrs = required(piece, "extended_attrs", json_spirit::obj_type).get_obj();
          const json_spirit::Value *type = optional(attrs, "type", json_spirit::str_type);
          // A piece without attributes may also be the nvram file, and then its path decides. Such
          // a piece is never taken for a disk.
          if (attrs.empty() || (type != nullptr && type->get_str() == "nvram"))
          {
            const std::string &path = text(piece, "path");
            // The first hit is kept. As rows lead from child to parent, that is the copy of the
            // newest set that has one, and its place is stored along with it because sets may lie
            // in different pools.
            if (nvram_path_.empty() && path.find("nvram") != std::string::npos)
            {
              nvram_path_ = path;
              nvram_place_ = place;
            }
          }
          else if (type != nullptr)
          {
            if (dataset_path_.empty() && type->get_str() == "dataset")
            {
              dataset_path_ = text(piece, "path");
              dataset_place_ = place;
            }
          }
          else
          {
            // The disk_uuid key must be present even for a raw device piece, where it is empty and
            // lun_uuid identifies the piece instead.
            std::string key = text(attrs, "disk_uuid");
            bool lun = false;
            if (key.empty())
            {
              key = text(attrs, "lun_uuid");
              lun = true;
            }
            // A piece that names neither is logged and left out; the rest of the set is still
            // used.
            if (key.empty())
              ACE_ERROR((LM_ERROR, ACE_TEXT("Unknown virtual disk UUID in catalog, file is %C\n"),
                         text(piece, "path").c_str()));
            else
              (lun ? lun_pieces : disk_pieces).emplace(key, &piece);
          }
        }
        for (Disk &disk : disks)
        {
          // The disk's chain already ended in a newer set, although the catalogue's chain may go
          // on for other disks.
          if (disk.complete)
            continue;
          const Piece_Map &source = disk.rdm ? lun_pieces : disk_pieces;
          auto range = source.equal_range(disk.uuid);
          // A set without this disk adds no path, and the search goes on in the older sets. A disk
          // found in none of them keeps an empty stack and is removed by validate_disks.
          if (range.first == range.second)
            continue;
          const json_spirit::Object &attrs = required(*range.first->second, "extended_attrs", json_spirit::obj_type).get_obj();
          // Both values are taken from one set: once either is known, older sets are not asked, so
          // a type and a version from different backups never mix.
          if (disk.vmdk_tools_install_type.empty() && disk.vmdk_tools_version.empty())
          {
            if (const json_spirit::Value *v = optional(attrs, "vmdk_tools_install_type", json_spirit::str_type))
              disk.vmdk_tools_install_type = v->get_str();
            if (const json_spirit::Value *v = optional(attrs, "vmdk_tools_version", json_spirit::str_type))
              disk.vmdk_tools_version = v->get_str();
          }
          // A key of 0 means that the disk has not been described yet. The newest set holding the
          // disk thus supplies its change id, key and size, and older sets do not overwrite them.
          if (disk.disk_key == 0)
          {
            if (const json_spirit::Value *v = optional(attrs, "change_id", json_spirit::str_type))
              disk.change_id = v->get_str();
            if (const json_spirit::Value *v = optional(attrs, "disk_key", json_spirit::int_type))
              disk.disk_key = static_cast<int>(v->get_int64());
            if (optional(attrs, "disk_size", json_spirit::int_type) != nullptr)
              disk.size = size_of(attrs, "disk_size");
            if (disk.disk_key == 0)
            {
              ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get disk key in catalog %C, disk name: %C, source name: %C\n"),
                         catalog_uuid.c_str(), disk.name.c_str(), disk.source_disk_name.c_str()));
              // Unlike the other catalogue errors, this one ends the whole call and leaves the
              // remaining catalogues unread.
              return false;
            }
            if (rollback())
              if (const json_spirit::Value *v = optional(attrs, "datastore_moid", json_spirit::str_type))
                disk.datastore_moid = v->get_str();
          }
          Path path;
          path.place = place;
          // What the set itself holds of the disk, or the full disk size where that is not
          // recorded. An incremental set noting 2 GB of a 40 GB disk counts as 2 GB, one without
          // the field as 40 GB.
          path.set_size = optional(attrs, "disk_set_size", json_spirit::int_type) != nullptr
                              ? size_of(attrs, "disk_set_size")
                              : size_of(attrs, "disk_size");
          // Counted once per disk and set, outside the loop over the pieces, so a disk split into
          // parts is not counted several times.
          catalog_set_size += path.set_size;
          if (!merge)
            path.set_uuid = uuid;
          for (auto it = range.first; it != range.second; ++it)
          {
            // Parts and part_sizes grow together and so match by index. Two pieces of 100 and 50
            // bytes give a path size of 150 and part sizes 100 and 50. For a merge set part_sizes
            // stays empty.
            path.parts.push_back(text(*it->second, "path"));
            path.size += size_of(*it->second, "size");
            if (!merge)
              path.part_sizes.push_back(size_of(*it->second, "size"));
          }
          // A disk copied whole in a set that is not a full one (a disk new
          // since its base, a lost change id) starts its chain there: older
          // sets would bring back what was freed since.
          const json_spirit::Value *chain_start = optional(attrs, "chain_start", json_spirit::bool_type);
          disk.complete = merge || path.parts.front().find("full") != std::string::npos ||
                          (chain_start != nullptr && chain_start->get_bool());
          // Paths are added from the newest set to the oldest: a full set with two increments
          // gives second increment, first increment, full. Whoever applies them has to start at
          // the back.
          disk.paths.push_back(std::move(path));
        }
        expected = text(row, "parent_uuid");
        // A row that names itself as parent is the root of its chain. A merge set ends the walk at
        // once, but its row must still carry parent_uuid, which is read before this test.
        if (expected == uuid || merge)
        {
          resolved = true;
          break;
        }
      }
    }
    catch (const std::exception &e)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Unexpected error occurred in catalog %C, %C, skip restoring %d disks\n"),
                 catalog_uuid.c_str(), e.what(), static_cast<int>(disks.size())));
      catalog = disks_.erase(catalog);
      continue;
    }
    // The rows ran out before a root was reached. A restore from such a stack would lack its base,
    // so none of the disks is kept.
    if (!resolved)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get parent catalogs of catalog %C, skip restoring %d disks\n"),
                 catalog_uuid.c_str(), static_cast<int>(disks.size())));
      catalog = disks_.erase(catalog);
      continue;
    }
    total_set_size += catalog_set_size;
    ++catalog;
  }
  // Counted after the loop, so the disks of dropped catalogues are not included.
  total_disks += static_cast<int>(disk_count());
  return true;
}

// Prefers the configured pool when the set has a copy there; otherwise the selector chooses among
// the storages listed. The question is asked per set, so the sets of one chain may be read from
// different pools.
std::string VMware_Restore_Servant_Handler::set_pool(const json_spirit::Array &storages) const
{
  if (!pool_uuid_.empty())
    for (const json_spirit::Value &storage : storages)
    {
      if (storage.type() != json_spirit::obj_type)
        continue;
      const json_spirit::Value *pool = optional(storage.get_obj(), "pool_uuid", json_spirit::str_type);
      if (pool != nullptr && pool->get_str() == pool_uuid_)
        return pool_uuid_;
    }
  return Backup_Set_Storage_Selector(storages, true).pool_uuid();
}

// Ties the catalogue's disks to those the machine has now. A disk that cannot be matched for
// certain, or whose size differs, is removed from disks_ and the others stay, so the return value
// does not tell whether anything is left to restore. It relies on the sizes and paths filled in by
// get_catalogs.
bool VMware_Restore_Servant_Handler::validate_disks()
{
  std::vector<VM_Disk_Info> current;
  soap_.get_disk_info(instance_uuid_.c_str(), 0, current);
  // The indexes point into current, which must not change while they are in use. A disk that
  // reports a disk uuid is indexed by that alone, and by its LUN only when it has none.
  std::map<std::string, const VM_Disk_Info *> by_uuid, by_lun;
  std::set<std::string> duplicates;
  for (const VM_Disk_Info &info : current)
  {
    if (!info.disk_uuid.empty())
    {
      if (!by_uuid.emplace(info.disk_uuid, &info).second)
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Duplicate disk UUID %C found in VM %C\n"), info.disk_uuid.c_str(),
                   vm_info_.vm_name.c_str()));
        duplicates.insert(info.disk_uuid);
      }
    }
    else if (!info.lun_uuid.empty())
      by_lun.emplace(info.lun_uuid, &info);
  }
  // Erased only after the loop: erasing at the second occurrence would let a third one enter the
  // index as if it were unique. Without an entry, no disk is written on the strength of an
  // ambiguous uuid.
  for (const std::string &uuid : duplicates)
    by_uuid.erase(uuid);

  for (auto catalog = disks_.begin(); catalog != disks_.end();)
  {
    std::vector<Disk> &disks = catalog->second;
    for (auto disk = disks.begin(); disk != disks.end();)
    {
      // Applies to disks to be created as well, which need a size and at least one image set, but
      // skip the matching below.
      if (disk->size == 0 || disk->paths.empty())
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Skip restoring disk %C, uuid %C, lack of necessary information\n"),
                   disk->source_disk_name.c_str(), disk->uuid.c_str()));
        disk = disks.erase(disk);
        continue;
      }
      if (!disk->create)
      {
        const auto &index = disk->rdm ? by_lun : by_uuid;
        auto found = index.find(disk->uuid);
        if (found == index.end())
        {
          if (disk->rdm)
            ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to find physical RDM disk with lun uuid %C in VM %C, skip restoring disk %C\n"),
                       disk->uuid.c_str(), vm_info_.vm_name.c_str(), disk->source_disk_name.c_str()));
          else
            ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to find disk with uuid %C in VM %C, skip restoring disk %C\n"),
                       disk->uuid.c_str(), vm_info_.vm_name.c_str(), disk->source_disk_name.c_str()));
          disk = disks.erase(disk);
          continue;
        }
        // A disk whose capacity is not the backed-up one cannot take the
        // backup's bytes as they were.
        if (found->second->disk_size != disk->size)
        {
          ACE_ERROR((LM_ERROR, ACE_TEXT("Disk %C of VM %C has %Q bytes, the backup of disk %C has %Q, skip restoring it\n"),
                     found->second->disk_name.c_str(), vm_info_.vm_name.c_str(), found->second->disk_size,
                     disk->source_disk_name.c_str(), disk->size));
          disk = disks.erase(disk);
          continue;
        }
        // From here on the disk goes by its present path and datastore, which may have changed
        // since the backup; a datastore taken from the catalogue is replaced.
        disk->name = found->second->disk_name;
        disk->datastore_moid = found->second->datastore_moid;
      }
      ++disk;
    }
    // Catalogues left without disks go too, so each entry that remains has something to restore.
    if (disks.empty())
      catalog = disks_.erase(catalog);
    else
      ++catalog;
  }
  return true;
}
