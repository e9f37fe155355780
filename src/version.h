/*
 * Holds the program's version text as one inline constant that including code shares.
 */
#pragma once
namespace hw {
inline constexpr const char* kVersion = "v1.6.1";
}
