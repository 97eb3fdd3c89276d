/*
 * Lists the mounted volumes udisks2 knows and takes a card out of use by unmounting it and, where
 * possible, switching its drive off. Both jobs begin with Connect, which opens the system bus and
 * copies udisks2's whole object tree into nested maps; the later lookups read that snapshot and
 * ask nothing more. Removal then runs in a fixed order: resolve the path, look for a running
 * command, find the block object mounted there, refuse the computer's own file systems, unmount,
 * power off. Nothing is changed before the unmount, and failures come back as text for the user.
 */
#include "safe_removal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

namespace rq7 {

namespace {

constexpr const char* kUdisks = "org.freedesktop.UDisks2";
constexpr const char* kUdisksRoot = "/org/freedesktop/UDisks2";
constexpr const char* kBlockInterface = "org.freedesktop.UDisks2.Block";
constexpr const char* kFilesystemInterface = "org.freedesktop.UDisks2.Filesystem";
constexpr const char* kDriveInterface = "org.freedesktop.UDisks2.Drive";

// An unmount flushes what the card still holds in the page cache, and a slow card takes its
// time; udisks2 itself gives up on a hung device long before this.
constexpr std::chrono::seconds kRemovalTimeout{120};
// Limits the first question to udisks2 only; RemoveCardSafely raises the limit to kRemovalTimeout
// on the same connection before it unmounts.
constexpr std::chrono::seconds kLookupTimeout{10};

constexpr const char* kRemovedText = "The card can be removed now !";
constexpr const char* kBusyText = "The card is being updated by another program ! Remove it when "
                                  "the update has ended.";
constexpr const char* kNotRemoved = "The card was not removed: ";
// Where udisks2 cannot be asked, the user can still unmount the card by other means.
constexpr const char* kUnmountYourself =
    "it can be unmounted with the file manager or with umount instead";
constexpr const char* kFileStillOpen =
    "a program still has a file open on the card; close it and try again";
constexpr const char* kUdisksBusy = "org.freedesktop.UDisks2.Error.DeviceBusy";

// One property value; only the types udisks2 uses for what we read are kept.
struct Value {
    // ReadValue fills the one member that fits the property's D-Bus type. The others keep these
    // defaults, so a property of an unexpected type reads as false, 0 or empty instead of failing.
    bool flag = false;
    std::uint64_t number = 0;
    std::string text;               // s, o, and ay without its closing NUL
    std::vector<std::string> texts; // aay
};
using Properties = std::map<std::string, Value>;
using Interfaces = std::map<std::string, Properties>;
using Objects = std::map<std::string, Interfaces>;

struct BusCloser {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;

struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// sd-bus's error, freed with the call's scope.
class BusError {
public:
    BusError() = default;
    ~BusError() { sd_bus_error_free(&error_); }
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;

    // Handed to sd_bus_call_method to be filled in. Every call here gets a BusError of its own,
    // since sd-bus expects an error that is not already set.
    sd_bus_error* get() { return &error_; }
    // udisks2's own words when it sent any, otherwise the system's for the error number.
    std::string Text(int result) const {
        if (error_.message != nullptr && *error_.message != '\0') {
            return error_.message;
        }
        // sd-bus returns errors as negative errno values, so a result of -EACCES has to be turned
        // back into EACCES for strerror.
        return std::strerror(-result);
    }
    bool Named(const char* name) const {
        return error_.name != nullptr && std::strcmp(error_.name, name) == 0;
    }

private:
    // All zero is SD_BUS_ERROR_NULL, which is a C compound literal and not C++.
    sd_bus_error error_{};
};

// udisks2 sends paths as byte arrays that include the closing NUL: the 10 bytes of "/dev/sdb1"
// with its NUL become 9 characters. Without this a mount point would never equal the resolved card
// root.
std::string StripNul(const void* bytes, std::size_t size) {
    std::string text(static_cast<const char*>(bytes), size);
    while (!text.empty() && text.back() == '\0') {
        text.pop_back();
    }
    return text;
}

// Reads one variant and leaves the message just behind it, so that the caller can go on with the
// next property. Returns a negative errno on failure, when value may be partly filled.
int ReadValue(sd_bus_message* message, Value& value) {
    char type = 0;
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(message, &type, &contents);
    if (r < 0) {
        return r;
    }
    const std::string inner = contents != nullptr ? contents : "";
    r = sd_bus_message_enter_container(message, SD_BUS_TYPE_VARIANT, contents);
    if (r < 0) {
        return r;
    }
    if (inner == "b") {
        // sd-bus stores a D-Bus boolean as an int; passing the address of the bool itself would
        // let it write past that member.
        int flag = 0;
        r = sd_bus_message_read_basic(message, 'b', &flag);
        value.flag = flag != 0;
    } else if (inner == "t") {
        r = sd_bus_message_read_basic(message, 't', &value.number);
    } else if (inner == "s" || inner == "o") {
        // The pointer refers to memory of the message, which Connect frees; the assignment to
        // value.text makes the copy that outlives it.
        const char* text = nullptr;
        r = sd_bus_message_read_basic(message, inner[0], &text);
        value.text = text != nullptr ? text : "";
    } else if (inner == "ay") {
        const void* bytes = nullptr;
        std::size_t size = 0;
        r = sd_bus_message_read_array(message, 'y', &bytes, &size);
        value.text = StripNul(bytes, size);
    } else if (inner == "aay") {
        r = sd_bus_message_enter_container(message, 'a', "ay");
        while (r >= 0) {
            const void* bytes = nullptr;
            std::size_t size = 0;
            r = sd_bus_message_read_array(message, 'y', &bytes, &size);
            // Zero means the outer array has no more elements, which is the normal end; a negative
            // r skips the exit below and is returned.
            if (r <= 0) {
                break;
            }
            value.texts.push_back(StripNul(bytes, size));
        }
        if (r >= 0) {
            r = sd_bus_message_exit_container(message);
        }
    } else {
        // Types that are not kept must still be consumed: sd-bus refuses to leave a container with
        // unread content, and one unknown property would then make the whole answer unreadable.
        r = sd_bus_message_skip(message, contents);
    }
    if (r < 0) {
        return r;
    }
    return sd_bus_message_exit_container(message);
}

// Reads the a{oa{sa{sv}}} of ObjectManager.GetManagedObjects.
int ReadObjects(sd_bus_message* reply, Objects& objects) {
    int r = sd_bus_message_enter_container(reply, 'a', "{oa{sa{sv}}}");
    // Entering a container gives a positive number for another entry, 0 at the end of the array
    // and a negative errno on failure. All three nested loops end on 0 by themselves, and the
    // exits behind them run only while r is not negative, so an error from the innermost level
    // reaches the return unchanged.
    while (r >= 0 && (r = sd_bus_message_enter_container(reply, 'e', "oa{sa{sv}}")) > 0) {
        const char* path = nullptr;
        if ((r = sd_bus_message_read_basic(reply, 'o', &path)) < 0) {
            break;
        }
        Interfaces& interfaces = objects[path];
        r = sd_bus_message_enter_container(reply, 'a', "{sa{sv}}");
        while (r >= 0 && (r = sd_bus_message_enter_container(reply, 'e', "sa{sv}")) > 0) {
            const char* name = nullptr;
            if ((r = sd_bus_message_read_basic(reply, 's', &name)) < 0) {
                break;
            }
            // Creates the entry even when the interface has no properties, so that
            // ListUdisksVolumes can count an interface as present.
            Properties& properties = interfaces[name];
            r = sd_bus_message_enter_container(reply, 'a', "{sv}");
            while (r >= 0 && (r = sd_bus_message_enter_container(reply, 'e', "sv")) > 0) {
                const char* property = nullptr;
                if ((r = sd_bus_message_read_basic(reply, 's', &property)) < 0 ||
                    (r = ReadValue(reply, properties[property])) < 0) {
                    break;
                }
                // Leaves the name and value pair; ReadValue has already left the variant inside
                // it.
                r = sd_bus_message_exit_container(reply);
            }
            if (r >= 0) {
                r = sd_bus_message_exit_container(reply); // a{sv}
            }
            if (r >= 0) {
                r = sd_bus_message_exit_container(reply); // {sa{sv}}
            }
        }
        if (r >= 0) {
            r = sd_bus_message_exit_container(reply); // a{sa{sv}}
        }
        if (r >= 0) {
            r = sd_bus_message_exit_container(reply); // {oa{sa{sv}}}
        }
    }
    if (r >= 0) {
        r = sd_bus_message_exit_container(reply);
    }
    return r;
}

// Returns null for a missing interface and a missing property alike. The result points into the
// map, so it lasts only as long as the Objects it came from.
const Value* Find(const Interfaces& interfaces, const char* interface, const char* property) {
    const auto found = interfaces.find(interface);
    if (found == interfaces.end()) {
        return nullptr;
    }
    const auto value = found->second.find(property);
    return value == found->second.end() ? nullptr : &value->second;
}

// An absent property counts as false. For HintSystem that means a volume without the hint is not
// taken for a system device.
bool Flag(const Interfaces& interfaces, const char* interface, const char* property) {
    const Value* value = Find(interfaces, interface, property);
    return value != nullptr && value->flag;
}

// A connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set) and udisks2's objects on
// it; reason says why not when either cannot be had.
struct Connection {
    // Null whenever the connection or the object list failed; callers test this, and read reason
    // only then.
    Bus bus;
    Objects objects;
    std::string reason;
};

Connection Connect(std::chrono::milliseconds timeout) {
    Connection connection;
    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0) {
        connection.reason = std::strerror(-r);
        return connection;
    }
    // Owned from here on, so the early returns below close the connection as well.
    connection.bus.reset(bus);
    const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    sd_bus_set_method_call_timeout(bus, static_cast<std::uint64_t>(usec));
    BusError error;
    sd_bus_message* reply = nullptr;
    r = sd_bus_call_method(bus, kUdisks, kUdisksRoot, "org.freedesktop.DBus.ObjectManager",
                           "GetManagedObjects", error.get(), &reply, "");
    if (r < 0) {
        connection.reason = error.Text(r);
        connection.bus.reset();
        return connection;
    }
    // Takes the reply over before it is parsed, so it is freed on a failed parse too.
    const Message owned(reply);
    r = ReadObjects(reply, connection.objects);
    if (r < 0) {
        connection.reason = std::string("unreadable answer: ") + std::strerror(-r);
        connection.bus.reset();
        // Objects read before the error are dropped, so that no caller works with half a tree.
        connection.objects.clear();
    }
    return connection;
}

// Joins two objects: names, size, mount points and hints come from the block object, the removable
// and power-off flags from the drive it refers to. Properties that are missing leave the defaults
// of UdisksVolume.
UdisksVolume VolumeOf(const Objects& objects, const Interfaces& block) {
    UdisksVolume volume;
    if (const Value* device = Find(block, kBlockInterface, "Device")) {
        volume.device = device->text;
    }
    if (const Value* mounts = Find(block, kFilesystemInterface, "MountPoints")) {
        volume.mountPoints = mounts->texts;
    }
    if (const Value* label = Find(block, kBlockInterface, "IdLabel")) {
        volume.label = label->text;
    }
    if (const Value* size = Find(block, kBlockInterface, "Size")) {
        volume.size = size->number;
    }
    volume.systemDevice = Flag(block, kBlockInterface, "HintSystem");
    volume.ignore = Flag(block, kBlockInterface, "HintIgnore");
    const Value* drivePath = Find(block, kBlockInterface, "Drive");
    if (drivePath != nullptr) {
        const auto drive = objects.find(drivePath->text);
        // A block device without a drive gives "/" as its path, which matches no drive object; the
        // drive flags then keep their defaults.
        if (drive != objects.end()) {
            const Interfaces& d = drive->second;
            // One of the three is enough: a built-in card reader may stay in place itself while
            // its media can be taken out.
            volume.removableDrive = Flag(d, kDriveInterface, "Removable") ||
                                    Flag(d, kDriveInterface, "MediaRemovable") ||
                                    Flag(d, kDriveInterface, "Ejectable");
            volume.canPowerOff = Flag(d, kDriveInterface, "CanPowerOff");
        }
    }
    return volume;
}

// Resolves links because the card root is later compared letter by letter with udisks2's mount
// points. An empty result means failure, with the cause in reason.
std::string RealPath(const std::string& path, std::string& reason) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) {
        reason = path + ": " + std::strerror(errno);
        return {};
    }
    return resolved;
}

// Adds the opening words and the full stop, so why is passed without one: "no card was chosen"
// becomes "The card was not removed: no card was chosen."
RemovalResult Failed(const std::string& why) {
    return {RemovalOutcome::Failed, kNotRemoved + why + "."};
}

// A command holds an exclusive flock on the card root for its whole run; taking it here for
// a moment tells whether one runs, in this process or another.
bool CommandHolds(const std::string& root) {
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false; // the unmount below says what is wrong with the root
    }
    // flock belongs to the open file, not the process, so this new descriptor also collides with a
    // command of the same process. Only EWOULDBLOCK counts as held; other errors leave the
    // decision to the unmount. A lock obtained here ends with the close.
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd); // an open descriptor would make the unmount busy
    return held;
}

} // namespace

UdisksView ListUdisksVolumes(std::chrono::milliseconds timeout) {
    UdisksView view;
    const Connection connection = Connect(timeout);
    if (!connection.bus) {
        view.reason = connection.reason;
        return view;
    }
    // Set once udisks2 has answered, so available with no volumes means that nothing is mounted,
    // while a failed connection returns above with its reason.
    view.available = true;
    for (const auto& [path, interfaces] : connection.objects) {
        // A whole disk with a partition table has the Block interface but no Filesystem, and so is
        // left out.
        if (interfaces.count(kBlockInterface) != 0 && interfaces.count(kFilesystemInterface) != 0) {
            UdisksVolume volume = VolumeOf(connection.objects, interfaces);
            if (!volume.mountPoints.empty()) {
                view.volumes.push_back(std::move(volume));
            }
        }
    }
    return view;
}

// HintIgnore overrules everything else; after that one of three signs is enough. A fixed system
// disk mounted at /home is refused, while the same disk mounted below /media/ is accepted.
bool IsUserVolume(const UdisksVolume& volume, const std::string& mountPoint) {
    if (volume.ignore) {
        return false;
    }
    // udisks2 mounts for users below /media/USER (Debian) or /run/media/USER.
    const bool mountedForUser =
        mountPoint.rfind("/media/", 0) == 0 || mountPoint.rfind("/run/media/", 0) == 0;
    return volume.removableDrive || !volume.systemDevice || mountedForUser;
}

RemovalResult RemoveCardSafely(const std::string& cardRoot) {
    if (cardRoot.empty()) {
        return Failed("no card was chosen");
    }
    std::string reason;
    const std::string root = RealPath(cardRoot, reason);
    if (root.empty()) {
        return Failed(reason);
    }
    // Asked before udisks2, so that a running command gives CardBusy and its own text instead of a
    // failed unmount.
    if (CommandHolds(root)) {
        return {RemovalOutcome::CardBusy, kBusyText};
    }
    Connection connection = Connect(kLookupTimeout);
    if (!connection.bus) {
        return Failed(std::string(kUnmountYourself) +
                      " (udisks2 does not answer on the system bus: " + connection.reason + ")");
    }
    std::string blockPath;
    const Interfaces* block = nullptr;
    for (const auto& [path, interfaces] : connection.objects) {
        const Value* mounts = Find(interfaces, kFilesystemInterface, "MountPoints");
        if (mounts == nullptr) {
            continue;
        }
        for (const std::string& point : mounts->texts) {
            // Only the mount point itself matches: a folder inside the card, such as its DB
            // folder, finds no block and ends in the failure below.
            if (point == root) {
                blockPath = path;
                // Points into connection.objects, which therefore must stay unchanged until the
                // drive has been looked up after the unmount.
                block = &interfaces;
            }
        }
    }
    if (block == nullptr) {
        return Failed("udisks2 knows no file system mounted at " + root);
    }
    const UdisksVolume volume = VolumeOf(connection.objects, *block);
    // The last check before anything changes. It keeps a card root set to "/" on a fixed system
    // disk from being unmounted.
    if (!IsUserVolume(volume, root)) {
        return Failed(root + " is one of the computer's own file systems");
    }

    sd_bus* bus = connection.bus.get();
    const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(kRemovalTimeout);
    sd_bus_set_method_call_timeout(bus, static_cast<std::uint64_t>(usec.count()));
    {
        BusError error;
        // No options: polkit may ask the user through their desktop's agent where it must.
        const int r = sd_bus_call_method(bus, kUdisks, blockPath.c_str(), kFilesystemInterface,
                                         "Unmount", error.get(), nullptr, "a{sv}", 0);
        if (r < 0) {
            // udisks2 names a busy mount by its error, older releases only in their words.
            if (error.Named(kUdisksBusy) ||
                error.Text(r).find("target is busy") != std::string::npos) {
                return Failed(std::string(kFileStillOpen) + " (udisks2: " + error.Text(r) + ")");
            }
            return Failed("udisks2 could not unmount it (" + error.Text(r) + ")");
        }
    }
    // Looked up again because VolumeOf keeps the drive's flags but not its object path, which
    // PowerOff is called on.
    const Value* drive = Find(*block, kBlockInterface, "Drive");
    if (volume.canPowerOff && drive != nullptr && drive->text != "/") {
        BusError error;
        const int r = sd_bus_call_method(bus, kUdisks, drive->text.c_str(), kDriveInterface,
                                         "PowerOff", error.get(), nullptr, "a{sv}", 0);
        if (r < 0) {
            // Unmounted is what makes pulling the card safe; the drive staying on is harmless.
            return {RemovalOutcome::Removed, std::string(kRemovedText) +
                                                 " (Its drive stays switched on: " + error.Text(r) +
                                                 ".)"};
        }
    }
    return {RemovalOutcome::Removed, kRemovedText};
}

} // namespace rq7
