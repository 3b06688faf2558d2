// Removal of devices from the database and the registry store together.
#pragma once

int RemoveDeviceByNumber(int device);
int RemoveDevicesByKernelKey(const char* kernel_key);
