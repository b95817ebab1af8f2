// Finding the camera on Linux: hidraw devices through libudev, their events delivered
// on the main thread through a watch on file descriptors.
#pragma once

#include "fd_watch.h"

// Called once, at start-up, after InitProtocol. Watches a udev monitor for hidraw
// arrivals and removals, and schedules the devices already present, whose arrivals
// follow from the watch like any later one (never before this returns). A camera held
// while another arrives keeps the link, unless its node has said it is gone or its
// device has left sysfs. True when no udev context, monitor or start-up event can be
// had; then nothing is watched and no camera will be found.
bool StartUSBHID(FdWatch& watch);

// Whether a hid device's HID_ID ("bus:vendor:product", hex) names the camera on USB.
bool MatchesCameraHidId(const char* hidId);

// Tests only: detaches a held camera, stops every watch and lets go of udev, so that a
// test can start discovery afresh on another device tree.
void StopUSBHIDForTesting();
