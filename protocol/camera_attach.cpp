// A camera's arrival and removal as the transport reports them: the link is filled or
// emptied around the protocol's own reactions.
#include "protocol.h"
#include "protocol_internal.h"

bool AttachCamera(HidDevice& device, int32_t maxOutputReportSize) {
    // One camera at a time, and only one whose reports can carry a control header.
    if (IsUSBConnected() || maxOutputReportSize < kMinOutputReportSize) {
        return false;
    }
    // No task of an earlier camera may send to this one.
    EndDataTask();
    if (!LinkOpen(device, maxOutputReportSize)) {
        return false;
    }
    OnDeviceConnected();
    return true;
}

void DetachCamera() {
    if (!IsUSBConnected()) {
        return;
    }
    // The task stops before the link and the state it works on go away.
    EndDataTask();
    LinkDisconnect();
    OnDeviceDisconnected();
    LinkRelease();
}
