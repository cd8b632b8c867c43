// WebService_Util: the call wrappers. Each sends one vSphere operation under the
// retry policy of call_with_retry; a change (CALL_CHANGE) is never sent again
// once its request has reached the server.

#include "vmware/common/websvcs_utils.h"


// The lambda holds req and res by reference and may run more than once, so both must outlive the
// call. The wrappers below follow the same pattern.
bool WebService_Util::retrieve_service_content(ns1__RetrieveServiceContentRequestType *req, _ns1__RetrieveServiceContentResponse &res)
{
  return call_with_retry("RetrieveServiceContent", CALL_READ, req, [&] { return vim_->RetrieveServiceContent(req, res); });
}

// Counts as a read, so it may be sent again even after a request has reached the server; a login
// changes nothing in the inventory.
bool WebService_Util::login(ns1__LoginRequestType *req, _ns1__LoginResponse &res)
{
  return call_with_retry("Login", CALL_READ, req, [&] { return vim_->Login(req, res); });
}

bool WebService_Util::retrieve_properties(ns1__RetrievePropertiesRequestType *req, _ns1__RetrievePropertiesResponse &res)
{
  return call_with_retry("RetrieveProperties", CALL_READ, req, [&] { return vim_->RetrieveProperties(req, res); });
}

// One call brings one page. The server may hold objects back and return a token for the rest;
// following it is left to the caller.
bool WebService_Util::retrieve_properties_ex(ns1__RetrievePropertiesExRequestType *req, _ns1__RetrievePropertiesExResponse &res)
{
  return call_with_retry("RetrievePropertiesEx", CALL_READ, req, [&] { return vim_->RetrievePropertiesEx(req, res); });
}

// A uuid may belong to several machines, hence a list. An unknown uuid is no error: the call
// succeeds with an empty list.
bool WebService_Util::find_all_by_uuid(ns1__FindAllByUuidRequestType *req, _ns1__FindAllByUuidResponse &res)
{
  return call_with_retry("FindAllByUuid", CALL_READ, req, [&] { return vim_->FindAllByUuid(req, res); });
}

// The server may hold the answer back until something changes. The request names the version last
// seen, so a repeat asks for the same updates again.
bool WebService_Util::wait_for_updates_ex(ns1__WaitForUpdatesExRequestType *req, _ns1__WaitForUpdatesExResponse &res)
{
  return call_with_retry("WaitForUpdatesEx", CALL_READ, req, [&] { return vim_->WaitForUpdatesEx(req, res); });
}

// This overload sends a single request, and its answer may cover only part of the disk.
// page_disk_change_area calls it until the whole disk is covered.
bool WebService_Util::query_disk_change_area(ns1__QueryChangedDiskAreasRequestType *req, _ns1__QueryChangedDiskAreasResponse &res)
{
  return call_with_retry("QueryChangedDiskAreas", CALL_READ, req, [&] { return vim_->QueryChangedDiskAreas(req, res); });
}

bool WebService_Util::query_config_target(ns1__QueryConfigTargetRequestType *req, _ns1__QueryConfigTargetResponse &res)
{
  return call_with_retry("QueryConfigTarget", CALL_READ, req, [&] { return vim_->QueryConfigTarget(req, res); });
}

// Counted as a read although it makes a filter on the server: the filter belongs to the session
// and the inventory stays as it was.
bool WebService_Util::create_filter(ns1__CreateFilterRequestType *req, _ns1__CreateFilterResponse &res)
{
  return call_with_retry("CreateFilter", CALL_READ, req, [&] { return vim_->CreateFilter(req, res); });
}

// True means that the server has accepted the task, not that the task succeeded; config_cbt passes
// res.returnval to wait_for_task for that. The same holds for the other wrappers whose operation
// ends in _USCORETask, which is gSOAP's spelling of "_Task".
bool WebService_Util::reconfig_vm_task(ns1__ReconfigVMRequestType *req, _ns1__ReconfigVM_USCORETaskResponse &res)
{
  return call_with_retry("ReconfigVM_USCORETask", CALL_CHANGE, req, [&] { return vim_->ReconfigVM_USCORETask(req, res); });
}

// Must stay a change: a second send after a lost answer would take a second snapshot.
bool WebService_Util::create_snapshot_task(ns1__CreateSnapshotRequestType *req, _ns1__CreateSnapshot_USCORETaskResponse &res)
{
  return call_with_retry("CreateSnapshot_USCORETask", CALL_CHANGE, req, [&] { return vim_->CreateSnapshot_USCORETask(req, res); });
}

// As with every change, false may also mean that the request arrived and only its answer was lost,
// so the snapshot may be gone all the same.
bool WebService_Util::remove_snapshot_task(ns1__RemoveSnapshotRequestType *req, _ns1__RemoveSnapshot_USCORETaskResponse &res)
{
  return call_with_retry("RemoveSnapshot_USCORETask", CALL_CHANGE, req, [&] { return vim_->RemoveSnapshot_USCORETask(req, res); });
}

// There is no task to wait for here: the value is set when the answer arrives.
bool WebService_Util::set_customfield_value(ns1__SetFieldRequestType *req, _ns1__SetFieldResponse &res)
{
  return call_with_retry("SetField", CALL_CHANGE, req, [&] { return vim_->SetField(req, res); });
}

// A repeated revert would throw away what the machine wrote after the first one, so this must not
// become a read.
bool WebService_Util::revert_to_snapshot_task(ns1__RevertToSnapshotRequestType *req, _ns1__RevertToSnapshot_USCORETaskResponse &res)
{
  return call_with_retry("RevertToSnapshot_USCORETask", CALL_CHANGE, req, [&] { return vim_->RevertToSnapshot_USCORETask(req, res); });
}

bool WebService_Util::consolidate_vm_disks_task(ns1__ConsolidateVMDisksRequestType *req, _ns1__ConsolidateVMDisks_USCORETaskResponse &res)
{
  return call_with_retry("ConsolidateVMDisks_USCORETask", CALL_CHANGE, req, [&] { return vim_->ConsolidateVMDisks_USCORETask(req, res); });
}

// A second send would find the machine already running and be refused, which would turn a success
// into a reported failure.
bool WebService_Util::poweron_vm_task(ns1__PowerOnVMRequestType *req, _ns1__PowerOnVM_USCORETaskResponse &res)
{
  return call_with_retry("PowerOnVM_USCORETask", CALL_CHANGE, req, [&] { return vim_->PowerOnVM_USCORETask(req, res); });
}

// Cuts the power without asking the guest system; shutdown_guest is the orderly way.
bool WebService_Util::poweroff_vm_task(ns1__PowerOffVMRequestType *req, _ns1__PowerOffVM_USCORETaskResponse &res)
{
  return call_with_retry("PowerOffVM_USCORETask", CALL_CHANGE, req, [&] { return vim_->PowerOffVM_USCORETask(req, res); });
}

// Only passes the request to the guest and returns no task. The machine may still be running when
// this returns true, so a caller that needs it off must watch the power state.
bool WebService_Util::shutdown_guest(ns1__ShutdownGuestRequestType *req, _ns1__ShutdownGuestResponse &res)
{
  return call_with_retry("ShutdownGuest", CALL_CHANGE, req, [&] { return vim_->ShutdownGuest(req, res); });
}

// Like create_filter, it makes an object that lives in the session only, so it is sent as a read.
bool WebService_Util::create_container_view(ns1__CreateContainerViewRequestType *req, _ns1__CreateContainerViewResponse &res)
{
  return call_with_retry("CreateContainerView", CALL_READ, req, [&] { return vim_->CreateContainerView(req, res); });
}

// res holds the task; the reference of the new machine is found in the result of the finished
// task.
bool WebService_Util::create_vm_task(ns1__CreateVMRequestType *req, _ns1__CreateVM_USCORETaskResponse &res)
{
  return call_with_retry("CreateVM_USCORETask", CALL_CHANGE, req, [&] { return vim_->CreateVM_USCORETask(req, res); });
}

bool WebService_Util::create_child_vm_task(ns1__CreateChildVMRequestType *req, _ns1__CreateChildVM_USCORETaskResponse &res)
{
  return call_with_retry("CreateChildVM_USCORETask", CALL_CHANGE, req, [&] { return vim_->CreateChildVM_USCORETask(req, res); });
}

// Destroy is the general operation for inventory objects: the object named in req is what gets
// deleted. For a machine its files go too, whereas unregister_vm leaves them on the datastore.
bool WebService_Util::delete_vm_task(ns1__DestroyRequestType *req, _ns1__Destroy_USCORETaskResponse &res)
{
  return call_with_retry("Destroy_USCORETask", CALL_CHANGE, req, [&] { return vim_->Destroy_USCORETask(req, res); });
}

bool WebService_Util::mark_as_template(ns1__MarkAsTemplateRequestType *req, _ns1__MarkAsTemplateResponse &res)
{
  return call_with_retry("MarkAsTemplate", CALL_CHANGE, req, [&] { return vim_->MarkAsTemplate(req, res); });
}

// The answer carries the new datastore itself, not a task.
bool WebService_Util::create_nas_datastore(ns1__CreateNasDatastoreRequestType *req, _ns1__CreateNasDatastoreResponse &res)
{
  return call_with_retry("CreateNasDatastore", CALL_CHANGE, req, [&] { return vim_->CreateNasDatastore(req, res); });
}

bool WebService_Util::remove_datastore(ns1__RemoveDatastoreRequestType *req, _ns1__RemoveDatastoreResponse &res)
{
  return call_with_retry("RemoveDatastore", CALL_CHANGE, req, [&] { return vim_->RemoveDatastore(req, res); });
}

bool WebService_Util::unregister_vm(ns1__UnregisterVMRequestType *req, _ns1__UnregisterVMResponse &res)
{
  return call_with_retry("UnregisterVM", CALL_CHANGE, req, [&] { return vim_->UnregisterVM(req, res); });
}

// A repeat would find the directory already made and could fail for that reason alone, so it is
// sent as a change.
bool WebService_Util::make_directory_in_guest(ns1__MakeDirectoryInGuestRequestType *req, _ns1__MakeDirectoryInGuestResponse &res)
{
  return call_with_retry("MakeDirectoryInGuest", CALL_CHANGE, req, [&] { return vim_->MakeDirectoryInGuest(req, res); });
}

// Moves no file data: the answer is a URL to which the caller must then upload the contents.
bool WebService_Util::initiate_file_transfer_to_guest(ns1__InitiateFileTransferToGuestRequestType *req, _ns1__InitiateFileTransferToGuestResponse &res)
{
  return call_with_retry("InitiateFileTransferToGuest", CALL_CHANGE, req, [&] { return vim_->InitiateFileTransferToGuest(req, res); });
}

// The answer may be cut to a maximum number of files and then tells how many remain; asking for
// those is up to the caller.
bool WebService_Util::list_files_in_guest(ns1__ListFilesInGuestRequestType *req, _ns1__ListFilesInGuestResponse &res)
{
  return call_with_retry("ListFilesInGuest", CALL_READ, req, [&] { return vim_->ListFilesInGuest(req, res); });
}

bool WebService_Util::remove_all_snapshots_task(ns1__RemoveAllSnapshotsRequestType *req, _ns1__RemoveAllSnapshots_USCORETaskResponse &res)
{
  return call_with_retry("RemoveAllSnapshots_USCORETask", CALL_CHANGE, req, [&] { return vim_->RemoveAllSnapshots_USCORETask(req, res); });
}

// Runs as a task but only reads, so a repeat merely starts another search. The files found are in
// the result of the task, not in res.
bool WebService_Util::search_datastore_sub_folders(ns1__SearchDatastoreSubFoldersRequestType *req, _ns1__SearchDatastoreSubFolders_USCORETaskResponse &res)
{
  return call_with_retry("SearchDatastoreSubFolders_USCORETask", CALL_READ, req, [&] { return vim_->SearchDatastoreSubFolders_USCORETask(req, res); });
}

bool WebService_Util::search_datastore(ns1__SearchDatastoreRequestType *req, _ns1__SearchDatastore_USCORETaskResponse &res)
{
  return call_with_retry("SearchDatastore_USCORETask", CALL_READ, req, [&] { return vim_->SearchDatastore_USCORETask(req, res); });
}

bool WebService_Util::register_vm_task(ns1__RegisterVMRequestType *req, _ns1__RegisterVM_USCORETaskResponse &res)
{
  return call_with_retry("RegisterVM_USCORETask", CALL_CHANGE, req, [&] { return vim_->RegisterVM_USCORETask(req, res); });
}

bool WebService_Util::register_child_vm_task(ns1__RegisterChildVMRequestType *req, _ns1__RegisterChildVM_USCORETaskResponse &res)
{
  return call_with_retry("RegisterChildVM_USCORETask", CALL_CHANGE, req, [&] { return vim_->RegisterChildVM_USCORETask(req, res); });
}

// Sent as a read: the server loads the object's state afresh, and doing so twice ends in the same
// state as doing so once.
bool WebService_Util::reload(ns1__ReloadRequestType *req, _ns1__ReloadResponse &res)
{
  return call_with_retry("Reload", CALL_READ, req, [&] { return vim_->Reload(req, res); });
}

bool WebService_Util::get_resource_usage(ns1__GetResourceUsageRequestType *req, _ns1__GetResourceUsageResponse &res)
{
  return call_with_retry("GetResourceUsage", CALL_READ, req, [&] { return vim_->GetResourceUsage(req, res); });
}

// An extension key can be registered once only, so a repeat after a lost answer would be refused.
bool WebService_Util::register_extension(ns1__RegisterExtensionRequestType *req, _ns1__RegisterExtensionResponse &res)
{
  return call_with_retry("RegisterExtension", CALL_CHANGE, req, [&] { return vim_->RegisterExtension(req, res); });
}

bool WebService_Util::unregister_extension(ns1__UnregisterExtensionRequestType *req, _ns1__UnregisterExtensionResponse &res)
{
  return call_with_retry("UnregisterExtension", CALL_CHANGE, req, [&] { return vim_->UnregisterExtension(req, res); });
}

// An unknown key is no failure: the call returns true with no extension in res, so callers must
// test res.returnval.
bool WebService_Util::find_extension(ns1__FindExtensionRequestType *req, _ns1__FindExtensionResponse &res)
{
  return call_with_retry("FindExtension", CALL_READ, req, [&] { return vim_->FindExtension(req, res); });
}
