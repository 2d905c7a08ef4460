// The neutral, versioned chat contract: requests are read and validated;
// responses, stream events, error documents and descriptors are written.
#pragma once

#include "core/chat_descriptor.hpp"
#include "core/chat_message.hpp"
#include "core/chat_request.hpp"
#include "core/chat_response.hpp"
