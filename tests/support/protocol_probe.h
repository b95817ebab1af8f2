// Where the protocol stands, for tests that act at one point of an exchange. Main
// thread only.
#pragma once

#include <string>

// The closing list is queued and the request header of its line `line` waits for the
// camera: the lines before it have gone out, that one has not.
bool AwaitsClosingLine(const std::string& line);
