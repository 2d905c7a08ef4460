"""A first look at velmar_gateway: the contract versions this build speaks."""

import velmar_gateway as vg

print(vg.__doc__)
print("usage-event wire contract:", vg.wire_contract_version())
print("chat contract:", vg.chat_contract_version(), "minor", vg.chat_contract_minor())
