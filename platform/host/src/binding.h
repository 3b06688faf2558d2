// The framework binding of a driver image, read from its file before anything
// of it is loaded, and the host's answer to it.
#pragma once
#include <string>

#include "kernel/wdfbind.h"

// Reads the binding record of the ELF image open on `fd`; false with why when
// the image states none or its record is malformed.
bool read_image_binding(int fd, WDF_BIND_INFO& binding, std::string& why);

// Empty when the host serves an image of that binding, else why it does not.
std::string binding_refusal(const WDF_BIND_INFO& binding);
