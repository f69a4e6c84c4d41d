// SPDX-License-Identifier: MIT
/* Names of the system's small integer codes for log lines and messages, the interface type that serves each
 * item type, and the preference order of interface types. Every text here is a constant. */
#include "common.h"

namespace {

struct code_name_t {
    // Wide enough for negative result codes and for the whole unsigned int range, so -1 and
    // 4294967295 stay different codes.
    long long code;
    const char *name;
};

// Scans the rows in order and returns the first match, else fallback. N is deduced from the array,
// so a new row needs no count changed, and codes may have gaps or stand in any order.
template <size_t N>
const char *lookup(const code_name_t (&table)[N], long long code, const char *fallback = "unknown") {
    for (const code_name_t &entry : table)
        if (entry.code == code)
            return entry.name;
    return fallback;
}

constexpr code_name_t result_names[] = {
    {SUCCEED, "SUCCEED"},
    {FAIL, "FAIL"},
    {NOTSUPPORTED, "NOTSUPPORTED"},
    {NETWORK_ERROR, "NETWORK_ERROR"},
    {TIMEOUT_ERROR, "TIMEOUT_ERROR"},
    {AGENT_ERROR, "AGENT_ERROR"},
    {GATEWAY_ERROR, "GATEWAY_ERROR"},
};

constexpr code_name_t value_type_names[] = {
    {0, "Numeric (float)"}, {1, "Character"}, {2, "Log"}, {3, "Numeric (unsigned)"}, {4, "Text"},
};

constexpr code_name_t data_type_names[] = {
    {0, "Decimal"},
    {1, "Octal"},
    {2, "Hexadecimal"},
    {3, "Boolean"},
};

constexpr code_name_t interface_type_names[] = {
    {1, "Ostrel agent"}, {2, "SNMP"}, {3, "IPMI"}, {4, "JMX"}, {255, "any"},
};

// Keyed by item type, not by interface type: 1, 4 and 6 all read "SNMP", while 4 in
// interface_type_names is "JMX".
constexpr code_name_t host_type_names[] = {
    {0, "Ostrel agent"}, {1, "SNMP"}, {4, "SNMP"}, {6, "SNMP"}, {12, "IPMI"}, {16, "JMX"},
};

constexpr code_name_t permission_names[] = {
    {0, "dn"},
    {1, "rl"},
    {2, "ro"},
    {3, "rw"},
};

// The codes have gaps: 3, 5 and 6 have no row and come out as "unknown".
constexpr code_name_t logtype_names[] = {
    {1, "Information"}, {2, "Warning"}, {4, "Error"}, {7, "Failure Audit"}, {8, "Success Audit"},
};

constexpr code_name_t dservice_names[] = {
    {0, "SSH"},           {1, "LDAP"},           {2, "SMTP"},       {3, "FTP"},           {4, "HTTP"},
    {5, "POP"},           {6, "NNTP"},           {7, "IMAP"},       {8, "TCP"},           {9, "Ostrel agent"},
    {10, "SNMPv1 agent"}, {11, "SNMPv2c agent"}, {12, "ICMP ping"}, {13, "SNMPv3 agent"},
};

constexpr code_name_t nodetype_names[] = {
    {0, "slave"},
    {1, "master"},
};

constexpr code_name_t escalation_names[] = {
    {0, "active"},
    {1, "recovery"},
    {2, "sleep"},
    {3, "completed"},
};

/* Item type to the interface type that serves it; every type not listed is served by none (0). */
struct item_interface_t {
    unsigned char item_type;
    unsigned char interface_type;
};

// Rows are grouped by interface type, not sorted by item type; the order is free because no item
// type appears twice. The second numbers are codes of interface_type_names: item type 16 gives 4,
// which is "JMX".
constexpr item_interface_t item_interface_types[] = {
    {0, 1}, {1, 2}, {4, 2}, {6, 2}, {17, 2}, {3, 255}, {10, 255}, {13, 255}, {14, 255}, {12, 3}, {16, 4},
};

} // namespace

// Not in numeric order: JMX (4) comes before IPMI (3). The extern declaration in common.h gives
// this const array external linkage; without it the array would be local to this unit.
const int32_t INTERFACE_TYPE_PRIORITY[4] = {1, 2, 4, 3};

const char *kvn_result_string(int result) {
    return lookup(result_names, result);
}

const char *kvn_item_value_type_string(unsigned int value_type) {
    return lookup(value_type_names, value_type);
}

const char *kvn_item_data_type_string(unsigned int data_type) {
    return lookup(data_type_names, data_type);
}

const char *kvn_interface_type_string(unsigned int type) {
    return lookup(interface_type_names, type);
}

const char *kvn_host_type_string(unsigned int item_type) {
    // An item type without a row reads "generic" here, not the usual "unknown".
    return lookup(host_type_names, item_type, "generic");
}

const char *kvn_permission_string(int perm) {
    return lookup(permission_names, perm);
}

const char *kvn_item_logtype_string(unsigned int logtype) {
    return lookup(logtype_names, logtype);
}

const char *kvn_dservice_type_string(unsigned int service) {
    return lookup(dservice_names, service);
}

const char *kvn_nodetype_string(unsigned char nodetype) {
    return lookup(nodetype_names, nodetype);
}

// Only 0 is a message; every other value counts as a script.
const char *kvn_alert_type_string(unsigned char type) {
    return 0 == type ? "message" : "script";
}

// The type matters only for status 1: type 0 gives "sent", any other type "executed". Status 2 and
// above is "failed" for all types.
const char *kvn_alert_status_string(unsigned char type, unsigned char status) {
    switch (status) {
    case 0:
        return "in progress";
    case 1:
        return 0 == type ? "sent" : "executed";
    default:
        return "failed";
    }
}

const char *kvn_escalation_status_string(unsigned char status) {
    return lookup(escalation_names, status);
}

// The parameter keeps only the low 8 bits, so 257 is looked up as 1 and gives 2.
unsigned char get_interface_type_by_item_type(unsigned char type) {
    for (const item_interface_t &entry : item_interface_types)
        if (entry.item_type == type)
            return entry.interface_type;
    // No row holds 0 as an interface type, so this result cannot be mistaken for a match;
    // kvn_interface_type_string would name it "unknown".
    return 0;
}
