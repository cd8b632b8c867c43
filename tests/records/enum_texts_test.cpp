/*
 * Pins the fixed texts and numbers of the VMware enumerations: number to name, name to number, and
 * the tables behind both. Expected values are written as plain numbers, so renumbering an
 * enumerator fails here even though the program would still compile. The name tests go through
 * expect_texts, while expect_table_round_trip walks a table up to its closing row and looks up
 * each row both by text and by number. The last tests hold the numbers that leave the process and
 * the grouping of controller types.
 */
#include "vmware/common/defs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
// The value is a plain int so that rows can also hold numbers outside the enumeration, such as -1.
struct Text_Case
{
  int value;
  const char *text; // null: the value has no text
};

// Building a std::string from a null pointer is undefined, so null gets its own word. The quotes
// keep an empty text apart from null and make a trailing space visible in the trace.
std::string show(const char *text)
{
  return text != nullptr ? std::string("\"") + text + "\"" : std::string("null");
}

// Takes any of the number-to-name functions, as they share one signature. A missing text must come
// back as a null pointer, not as an empty string; other texts are compared by content.
void expect_texts(const char *(*to_name)(int), const std::vector<Text_Case> &cases)
{
  for (const Text_Case &c : cases)
  {
    SCOPED_TRACE("value " + std::to_string(c.value) + " expects " + show(c.text));
    const char *name = to_name(c.value);
    if (c.text == nullptr)
      EXPECT_EQ(name, nullptr);
    else
      EXPECT_STREQ(name, c.text);
  }
}

// Every row's text leads back to its value, and its length column is right.
template <typename E>
void expect_table_round_trip(const Key2_Value_T<E> *table, size_t expected_rows)
{
  // Declared outside the loop because it is checked after it. The closing row with the null key
  // ends the loop and is not counted.
  size_t rows = 0;
  for (const Key2_Value_T<E> *row = table; row->key != nullptr; ++row, ++rows)
  {
    SCOPED_TRACE(row->key);
    EXPECT_EQ(row->len, std::strlen(row->key));
    // Looking up by text and then by number must lead to the same pair. Two rows with one number
    // would fail here, since the look-up by number can return just one of the two texts.
    EXPECT_EQ(get_key_value_entry(table, row->key)->value, row->value);
    // The cast selects the look-up by number instead of the one by text.
    EXPECT_STREQ(get_key_value_entry(table, static_cast<int>(row->value))->key, row->key);
  }
  EXPECT_EQ(rows, expected_rows);
}
}

TEST(Enum_Texts, vm_state_to_name)
{
  // The rows cover each named state and the numbers just outside them, 6 and -1, which must give
  // null and not read past the table.
  expect_texts(vm_state_type_to_name, {{0, "unknown"},
                                       {1, "abnormal"},
                                       {2, "poweron"},
                                       {3, "poweroff"},
                                       {4, "suspended"},
                                       {5, "template"},
                                       {6, nullptr},
                                       {-1, nullptr}});
}

TEST(Enum_Texts, connection_state_to_name)
{
  // Zero has no text here, unlike the VM and host states, where it reads "unknown". Callers must
  // be ready for null.
  expect_texts(vm_connection_type_to_name, {{0, nullptr},
                                            {1, "connected"},
                                            {2, "disconnected"},
                                            {3, "inaccessible"},
                                            {4, "invalid"},
                                            {5, "orphaned"},
                                            {6, nullptr},
                                            {-1, nullptr}});
}

TEST(Enum_Texts, host_state_to_name)
{
  expect_texts(host_state_type_to_name, {{0, "unknown"},
                                         {1, "connected"},
                                         {2, "unresponsive"},
                                         {3, "disconnected"},
                                         {4, nullptr},
                                         {-1, nullptr}});
}

TEST(Enum_Texts, disk_provisioning_to_name)
{
  expect_texts(disk_provisioning_type_to_name, {{0, nullptr},
                                                {1, "thin provision"},
                                                {2, "zeroed thick"},
                                                {3, "eager zeroed thick"},
                                                {4, nullptr}});
}

TEST(Enum_Texts, disk_mode_to_name)
{
  expect_texts(disk_mode_to_name, {{0, nullptr},
                                   {1, "persistent"},
                                   {2, "independent persistent"},
                                   {3, "independent nonpersistent"},
                                   {4, "nonpersistent"},
                                   {5, "undoable"},
                                   {6, "append"},
                                   {7, nullptr}});
}

TEST(Enum_Texts, connection_name_to_type)
{
  struct Case
  {
    const char *name;
    VM_CONNECTION_STATE_TYPE expected;
  };
  // Names match exactly: another case or a trailing space gives the unknown value, and so do empty
  // and null texts.
  const Case cases[] = {{"connected", VM_CONN_STATE_CONNECTED},
                        {"disconnected", VM_CONN_STATE_DISCONNECTED},
                        {"inaccessible", VM_CONN_STATE_INACCESSIBLE},
                        {"invalid", VM_CONN_STATE_INVALID},
                        {"orphaned", VM_CONN_STATE_ORPHANED},
                        // "unknown" has no row in this table.
                        {"unknown", VM_CONN_STATE_UNKNOWN},
                        {"Connected", VM_CONN_STATE_UNKNOWN},
                        {"connected ", VM_CONN_STATE_UNKNOWN},
                        {"", VM_CONN_STATE_UNKNOWN},
                        {nullptr, VM_CONN_STATE_UNKNOWN}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(show(c.name));
    EXPECT_EQ(vm_connection_name_to_type(c.name), c.expected);
  }
  // The bare 5 ties the enumerator to the number that connection_state_to_name expects for the
  // same text.
  EXPECT_EQ(vm_connection_name_to_type("orphaned"), 5);
}

TEST(Enum_Texts, view_name_to_type)
{
  struct Case
  {
    const char *name;
    VMware_View expected;
  };
  // A shortened name such as "vm" must not match "vms", and null is accepted as input.
  const Case cases[] = {{"hosts", VIEW_HOSTS},
                        {"vms", VIEW_VMS},
                        {"storages", VIEW_STORAGES},
                        {"tags", VIEW_TAGS},
                        {"VMS", VIEW_UNKNOWN},
                        {"vm", VIEW_UNKNOWN},
                        {"", VIEW_UNKNOWN},
                        {nullptr, VIEW_UNKNOWN}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(show(c.name));
    EXPECT_EQ(view_name_to_type(c.name), c.expected);
  }
}

TEST(Enum_Texts, tables_lead_both_ways)
{
  // The counts leave out the closing row. VM states run from 0 to 5, hence 6; a table that gains a
  // row needs its count raised here.
  expect_table_round_trip(state_type_table, 6);
  expect_table_round_trip(connection_type_table, 5);
  expect_table_round_trip(host_state_type_table, 4);
  expect_table_round_trip(view_type_table, 4);
  expect_table_round_trip(disk_provisioning_type_table, 3);
  expect_table_round_trip(disk_mode_type_table, 6);
}

TEST(Enum_Texts, unknown_texts_give_the_unknown_values)
{
  // The look-ups by text of every table end on a row that means "unknown".
  EXPECT_EQ(get_key_value_entry(state_type_table, "off")->value, VM_STATE_UNKNOWN);
  // A failed look-up by text still returns a row, so its value can be read without a null check.
  EXPECT_EQ(get_key_value_entry(host_state_type_table, "off")->value, HOST_STATE_UNKNOWN);
  EXPECT_EQ(get_key_value_entry(disk_mode_type_table, "Persistent")->value, DISK_MODE_UNKNOWN);
  // The row returned for an unknown text is the closing one: its key is null and must not be used
  // as a string.
  EXPECT_EQ(get_key_value_entry(disk_mode_type_table, "Persistent")->key, nullptr);
}

// These values travel as numbers in JSON and stored catalogue records.
TEST(Enum_Values, stored_numbers_stay_fixed)
{
  // Reordering or inserting enumerators would give existing records another meaning, so new values
  // must leave these numbers alone.
  EXPECT_EQ(DISK_MODE_APPEND, 6);
  EXPECT_EQ(RDM_VIRTUAL, 2);
  EXPECT_EQ(VM_CTRL_IDE, 9);
  EXPECT_EQ(VM_CTRL_NVME, 8);
  EXPECT_EQ(VM_NIC_VMXNET3, 6);
  EXPECT_EQ(VM_NIC_BACKING_SWITCH, 2);
  EXPECT_EQ(VM_CDROM_PASS, 5);
  EXPECT_EQ(VM_MOUNT_UNMOUNTED_FILESYSTEM, 4);
  // The width is held too, not just the numbers.
  EXPECT_EQ(sizeof(DISK_MODE), 4u);
  EXPECT_EQ(sizeof(CONTROLLER_TYPE), 4u);
}

TEST(Controller_Kinds, each_type_belongs_to_one_kind_at_most)
{
  struct Case
  {
    int type;
    bool scsi, sata, nvme, ide;
  };
  // Each row has at most one true column. The unknown type and the numbers 10 and -1, on either
  // side of the named range that ends with IDE at 9, belong to no kind.
  const Case cases[] = {{VM_CTRL_UNKNOW, false, false, false, false},
                        {VM_CTRL_LSI, true, false, false, false},
                        {VM_CTRL_LSI_SAS, true, false, false, false},
                        {VM_CTRL_V_SCSI, true, false, false, false},
                        {VM_CTRL_BUS_LOGIC, true, false, false, false},
                        {VM_CTRL_P_SCSI, true, false, false, false},
                        {VM_CTRL_SATA, false, true, false, false},
                        {VM_CTRL_AHCI_SATA, false, true, false, false},
                        {VM_CTRL_NVME, false, false, true, false},
                        {VM_CTRL_IDE, false, false, false, true},
                        {10, false, false, false, false},
                        {-1, false, false, false, false}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE("type " + std::to_string(c.type));
    // The cast lets numbers without an enumerator reach the predicates, as could happen with a
    // number read from outside.
    CONTROLLER_TYPE type = static_cast<CONTROLLER_TYPE>(c.type);
    EXPECT_EQ(is_SCSI(type), c.scsi);
    EXPECT_EQ(is_SATA(type), c.sata);
    EXPECT_EQ(is_NVME(type), c.nvme);
    EXPECT_EQ(is_IDE(type), c.ide);
  }
}
