// The whole disks of a Windows workstation; see disk_list_win32.h.

// <windows.h> first: the system headers below stand on it.
#include "workstation/system_win32.h"

#include <initguid.h>
#include <setupapi.h>
#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "workstation/disk_list_win32.h"
#include "workstation/holds_win32.h"
#include "workstation/whole_disks.h"

namespace ws {

namespace {

// Finds the disks by walking the present disk interfaces, opening each with no access rights and
// asking the handle for its number, descriptor, size and write protection. ListDisks drives this
// through InterfacePath and ListedOf and sorts the result; ListWholeDisks only reshapes that list
// into the portable form. DescribeDiskHandle is the one reader of the storage descriptor, shared
// by the enumeration and by DescribeWholeDisk, which starts from a disk number instead. The disk
// number ties the results together, since paths, names and device ids are all built from it.
constexpr DWORD DESCRIPTOR_BYTES = 1024;

// The text at dwOffset of an answer of cbAnswer bytes: up to its NUL or
// the answer's end, without surrounding blanks; "" for no offset or one
// outside the answer.
std::string TextAt(const BYTE* pbAnswer, DWORD cbAnswer, DWORD dwOffset) {
    if (dwOffset == 0 || dwOffset >= cbAnswer) return "";
    const char* psz = reinterpret_cast<const char*>(pbAnswer + dwOffset);
    const size_t cchMax = cbAnswer - dwOffset;
    // The length is bounded by the answer's end because a string there need not have a NUL before
    // it.
    std::string str(psz, strnlen(psz, cchMax));
    const size_t iFirst = str.find_first_not_of(' ');
    if (iFirst == std::string::npos) return "";
    // With "  AB12  " the first non-blank is at 2 and the last at 5, so 5 - 2 + 1 = 4 characters
    // are kept.
    return str.substr(iFirst, str.find_last_not_of(' ') - iFirst + 1);
}

bool DiskNumberOf(HANDLE h, uint32_t* pdwNumber) {
    STORAGE_DEVICE_NUMBER number{};
    DWORD cbReturned = 0;
    // The request is synchronous (no OVERLAPPED), so the call needs cbReturned even though its
    // value goes unused here.
    if (!DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof(number), &cbReturned,
                         nullptr) ||
        number.DeviceType != FILE_DEVICE_DISK) {
        return false;
    }
    *pdwNumber = number.DeviceNumber;
    return true;
}

// The device path of the member'th disk interface; "" past the last.
bool InterfacePath(HDEVINFO hSet, DWORD dwMember, std::wstring* pstrPath) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    // False is what ends the caller's loop; an interface whose path cannot be read returns true
    // with an empty path instead, so that one bad member does not hide those after it.
    if (!SetupDiEnumDeviceInterfaces(hSet, nullptr, &GUID_DEVINTERFACE_DISK, dwMember, &data)) return false;
    DWORD cbDetail = 0;
    // This first call has no buffer and is expected to fail; it is made only to learn the needed
    // size in cbDetail.
    SetupDiGetDeviceInterfaceDetailW(hSet, &data, nullptr, 0, &cbDetail, nullptr);
    pstrPath->clear();
    if (cbDetail < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return true;
    std::vector<BYTE> detail(cbDetail);
    auto* pDetail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(detail.data());
    // SetupAPI wants the size of the fixed structure here, not of the whole buffer, and refuses
    // the call otherwise.
    pDetail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (SetupDiGetDeviceInterfaceDetailW(hSet, &data, pDetail, cbDetail, nullptr, nullptr)) {
        // The path fills what follows the structure's header: with DevicePath at offset 4, a
        // cbDetail of 204 leaves room for (204 - 4) / 2 = 100 characters.
        const size_t cchMax = (cbDetail - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) / sizeof(wchar_t);
        *pstrPath = std::wstring(pDetail->DevicePath, wcsnlen(pDetail->DevicePath, cchMax));
    }
    return true;
}

}  // namespace

const char* TransportOfBus(uint32_t dwBusType) {
    switch (dwBusType) {
        case BusTypeUsb:
            return "usb";
        case BusTypeSata:
            return "sata";
        case BusTypeAta:
            return "ata";
        case BusTypeNvme:
            return "nvme";
        case BusTypeSd:
            return "sd";
        case BusTypeMmc:
            return "mmc";
        case BusTypeScsi:
            return "scsi";
        case BusTypeSas:
            return "sas";
        case BusType1394:
            return "firewire";
        case BusTypeiScsi:
            return "iscsi";
        case BusTypeRAID:
            return "raid";
        case BusTypeVirtual:
        case BusTypeFileBackedVirtual:
            return "virtual";
        case BusTypeSpaces:
            return "spaces";
        default:
            return "";
    }
}

void DescribeDiskHandle(FileHandle h, DiskDescription* pDescription) {
    STORAGE_PROPERTY_QUERY query{};
    query.PropertyId = StorageDeviceProperty;
    query.QueryType = PropertyStandardQuery;
    // The strings follow the descriptor in the same buffer, and its offsets count from the
    // buffer's start, so the buffer is larger than the structure.
    std::vector<BYTE> answer(DESCRIPTOR_BYTES);
    DWORD cbReturned = 0;
    if (!DeviceIoControl(static_cast<HANDLE>(h), IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query), answer.data(),
                         DESCRIPTOR_BYTES, &cbReturned, nullptr) ||
        cbReturned < sizeof(STORAGE_DEVICE_DESCRIPTOR)) {
        return;
    }
    const auto* pDescriptor = reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR*>(answer.data());
    // Size is what the device claims, which can exceed what was delivered: a Size of 2000 with
    // 1024 bytes returned gives 1024. TextAt relies on this bound to stay within the bytes
    // received.
    const DWORD cbAnswer = std::min<DWORD>(cbReturned, std::min<DWORD>(pDescriptor->Size, DESCRIPTOR_BYTES));
    const std::string strVendor = TextAt(answer.data(), cbAnswer, pDescriptor->VendorIdOffset);
    const std::string strProduct = TextAt(answer.data(), cbAnswer, pDescriptor->ProductIdOffset);
    // A blank joins the two only when both are there, so a missing vendor or product leaves no
    // stray blank.
    pDescription->strModel = strVendor.empty()    ? strProduct
                             : strProduct.empty() ? strVendor
                                                  : strVendor + " " + strProduct;
    pDescription->strSerial = TextAt(answer.data(), cbAnswer, pDescriptor->SerialNumberOffset);
    pDescription->strTransport = TransportOfBus(pDescriptor->BusType);
    pDescription->fRemovable = pDescriptor->RemovableMedia != FALSE;
}

namespace {

// The disk open as h (no access needed) as the list has it; false when it
// is no disk.
bool ListedOf(HANDLE h, ListedDisk* pDisk) {
    // The number comes first because the path is built from it, and its failure rejects a handle
    // that is not a disk before anything else is asked.
    if (!DiskNumberOf(h, &pDisk->dwNumber)) return false;
    pDisk->strPath = WholeDiskPath(pDisk->dwNumber);
    pDisk->description.fBlockDevice = true;
    DescribeDiskHandle(h, &pDisk->description);
    DISK_GEOMETRY_EX geometry{};
    DWORD cbReturned = 0;
    // No medium (an empty card reader): no geometry, 0 bytes.
    if (DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &geometry, sizeof(geometry), &cbReturned,
                        nullptr)) {
        pDisk->description.qwBytes = static_cast<uint64_t>(geometry.DiskSize.QuadPart);
    }
    // Only a refusal for write protection counts as read-only; another failure, such as an empty
    // reader, leaves it false. GetLastError must directly follow the call, before another one can
    // overwrite the code.
    pDisk->fReadOnly = !DeviceIoControl(h, IOCTL_DISK_IS_WRITABLE, nullptr, 0, nullptr, 0, &cbReturned, nullptr) &&
                       GetLastError() == ERROR_WRITE_PROTECT;
    return true;
}

}  // namespace

std::vector<ListedDisk> ListDisks() {
    std::vector<ListedDisk> disks;
    HDEVINFO hSet =
        SetupDiGetClassDevsW(&GUID_DEVINTERFACE_DISK, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (hSet == INVALID_HANDLE_VALUE) return disks;
    std::wstring strInterface;
    for (DWORD dwMember = 0; InterfacePath(hSet, dwMember, &strInterface); ++dwMember) {
        // An empty path means this member gave none, not that the list has ended.
        if (strInterface.empty()) continue;
        // No read access: the number, the descriptor and the geometry are
        // answered without it, and no sharing rule is in the way.
        HANDLE h = CreateFileW(strInterface.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                               nullptr);
        if (h == INVALID_HANDLE_VALUE) continue;
        ListedDisk disk;
        disk.strInterface = Utf8Of(strInterface);
        // The handle is closed below whether or not the disk was listed.
        if (ListedOf(h, &disk)) disks.push_back(std::move(disk));
        CloseHandle(h);
    }
    SetupDiDestroyDeviceInfoList(hSet);
    // Interfaces come in no order by disk number, so the order promised by the header is made
    // here.
    std::sort(disks.begin(), disks.end(),
              [](const ListedDisk& a, const ListedDisk& b) { return a.dwNumber < b.dwNumber; });
    return disks;
}

std::vector<WholeDisk> ListWholeDisks() {
    std::vector<WholeDisk> wholes;
    for (const ListedDisk& listed : ListDisks()) {
        WholeDisk d;
        d.strName = "PhysicalDrive" + std::to_string(listed.dwNumber);
        d.strNode = listed.strPath;
        // The plain disk number serves as the device id; DescribeWholeDisk turns the same number
        // back into a path.
        d.qwDevice = listed.dwNumber;
        d.strInstance = listed.strInterface;
        d.qwBytes = listed.description.qwBytes;
        d.fRemovable = listed.description.fRemovable;
        d.fReadOnly = listed.fReadOnly;
        // Every disk Windows enumerates is a disk to the station (a virtual
        // disk is not removable, which write's own rule refuses).
        d.fHardware = true;
        wholes.push_back(std::move(d));
    }
    return wholes;
}

DiskFacts DescribeWholeDisk(uint64_t qwWhole) {
    DiskFacts facts;
    HANDLE h = CreateFileW(WideOf(WholeDiskPath(qwWhole)).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    // A disk that is gone or cannot be opened yields default facts, with no error reported to the
    // caller.
    if (h == INVALID_HANDLE_VALUE) return facts;
    DiskDescription description;
    DescribeDiskHandle(h, &description);
    CloseHandle(h);
    facts.fRemovable = description.fRemovable;
    facts.strModel = description.strModel;
    facts.strSerial = description.strSerial;
    return facts;
}

}  // namespace ws
