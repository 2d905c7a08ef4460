/*
 * Repeats, in a compiled unit, the check that both contract versions agree.
 */
#include "core/contract.hpp"

static_assert(velmar_core::contract::wire_contract_version ==
              velmar_core::contract::chat_contract_version);
