#pragma once
// Tests of what happens when a file or folder cannot be read, listed or
// changed need the permission bits to bind, and root passes them by its
// capabilities. CI runs the tests as root.

namespace ostraval::testing {

// For its lifetime the calling thread obeys the permission bits like an
// ordinary user: as root it gives up, in its effective set only, the
// capabilities that pass them (and takes them back at the end); for anyone
// else it changes nothing. Threads started meanwhile inherit the reduced set.
class PermissionBitsBind {
public:
    PermissionBitsBind();
    ~PermissionBitsBind();
    PermissionBitsBind(const PermissionBitsBind&) = delete;
    PermissionBitsBind& operator=(const PermissionBitsBind&) = delete;

private:
    bool dropped_ = false;
    unsigned saved_[2] = {0, 0};  // the effective set, both words
};

}  // namespace ostraval::testing
