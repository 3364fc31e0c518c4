/*
 * As root only, drops the two capabilities that let the process ignore mode bits from the calling
 * thread's effective set, using raw capget and capset calls. The constructor saves both effective
 * words before clearing the bits, and the destructor writes them back. For any other user both do
 * nothing.
 */
#include "support/permission_bits.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace ostraval::testing {
namespace {

struct Caps {
    // Version 3 carries two 32-bit data words, hence the array of two; pid 0 names the calling
    // thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
};

void get_caps(Caps& caps) {
    if (::syscall(SYS_capget, &caps.header, caps.data) != 0)
        throw std::runtime_error(std::string("capget failed: ") + std::strerror(errno));
}

void set_caps(Caps& caps) {
    if (::syscall(SYS_capset, &caps.header, caps.data) != 0)
        throw std::runtime_error(std::string("capset failed: ") + std::strerror(errno));
}

// Read and write past the mode bits; read and list past them.
constexpr unsigned kPassBits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

}  // namespace

PermissionBitsBind::PermissionBitsBind() {
    if (::geteuid() != 0) return;
    Caps caps;
    get_caps(caps);
    saved_[0] = caps.data[0].effective;
    saved_[1] = caps.data[1].effective;
    // Both capabilities number below 32, so only the first word holds their bits.
    caps.data[0].effective &= ~kPassBits;
    set_caps(caps);
    // Reached only after capset succeeded; if either call throws, the constructor fails and no
    // destructor runs.
    dropped_ = true;
}

PermissionBitsBind::~PermissionBitsBind() {
    if (!dropped_) return;
    // Taking back what is still permitted cannot be refused.
    Caps caps;
    // Any failure is ignored, since the destructor must not throw.
    if (::syscall(SYS_capget, &caps.header, caps.data) != 0) return;
    caps.data[0].effective = saved_[0];
    caps.data[1].effective = saved_[1];
    ::syscall(SYS_capset, &caps.header, caps.data);
}

}  // namespace ostraval::testing
