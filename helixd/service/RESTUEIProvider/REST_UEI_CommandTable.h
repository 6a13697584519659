#pragma once
// The constant table that maps entity class and function names of a UEI path to their codes.

#include <cstdint>

// Access kind of a function: which request methods may reach it.
enum functionMethod_t : uint32_t {
    functionMethodAction = 0,
    functionMethodGet = 1,
    functionMethodSet = 2,
    functionMethodGetSet = 3,
};

// One function of an entity class. Lists end with a row whose name is null.
struct cmdFunction_t {
    const char* name;   // lower case
    uint32_t option;    // option code sent to the device (fits 8 bits)
    uint32_t valueType; // 0 none, 1 boolean, 2 u8, 3 u16, 4 u32, 5 bytes, 6 list of u16, 7 list of u32
    functionMethod_t access;
    uint8_t extraArgCount; // extra arguments the path must carry after the function name
};

// One entity class. The table ends with a row whose name is null.
struct cmdClass_t {
    const char* name; // lower case
    uint8_t command;  // UEI command byte of the class
    const cmdFunction_t* functions;
};

extern const cmdClass_t cmdLOOKUP[];
