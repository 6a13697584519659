#pragma once
// What the interposers of the faked-USB test library share about the descriptors of faked device nodes.

namespace helix::usbmock::interpose {

// Descriptor numbers the interposers keep state for; higher ones pass straight through.
inline constexpr int kTrackedDescriptors = 65536;

// Whether the descriptor came from an open of a path under /dev/ and is not closed yet.
bool isNodeDescriptor(int fd);

// Called as such a descriptor is closed, before its number can be reused.
void forgetTransferState(int fd);

} // namespace helix::usbmock::interpose
