// The slice-check request ("G3") that another node sends to have a stored slice verified; the
// answer ("G4") is the CRID field (CRIDSIZE bytes, NUL-padded), the slice as "%05i" and '1'
// (checked and good) or '0' (bad, or not held): 142 bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "falcrin_net/base/sk_handle.h"

inline constexpr int kCheckSliceRequestMin = 141;  // CRID field (136) + 5-digit slice number

// Registers sk_storage_handleCheckSliceRequest for "G3".
void sk_storage_registerCheckHandler();
// The "G3" request handler: answers on `conn` and shreds a slice that failed its check.
void sk_storage_handleCheckSliceRequest(sk_handle_t msg, sk_handle_t conn);

// The checking behind the handler: the "G4" payload for a "G3" payload, or nullopt for a
// malformed request (nothing is answered). A failed verification shreds the slice.
std::optional<std::string> sk_storage_checkSlice(std::span<const uint8_t> payload);
