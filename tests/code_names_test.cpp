// SPDX-License-Identifier: MIT
// Code names: every table of texts, the item-to-interface mapping and the interface preference order.
#include "common.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

struct name_case_t {
    // A label for failure messages; the lookup itself goes through the pointer below.
    const char *function;
    const char *(*name)(long long code);
    // long long holds both the negative result codes and UINT_MAX, so one column serves signed and
    // unsigned functions.
    long long code;
    const char *expected;
};

// Each name function behind one signature, so that one table covers them all; the narrowing casts are the
// conversions a caller's argument goes through.
const char *result_name(long long c) {
    // Result codes are signed: zero is success and the errors run downwards from -1, so the sign
    // has to survive the cast.
    return kvn_result_string(static_cast<int>(c));
}
const char *value_type_name(long long c) {
    // UINT_MAX passes through long long unchanged and reaches the function as the largest code it
    // can receive.
    return kvn_item_value_type_string(static_cast<unsigned int>(c));
}
const char *data_type_name(long long c) {
    return kvn_item_data_type_string(static_cast<unsigned int>(c));
}
const char *interface_name(long long c) {
    return kvn_interface_type_string(static_cast<unsigned int>(c));
}
const char *permission_name(long long c) {
    // Signed here as well, so -1 arrives as a negative number and has to be caught below the
    // table's start, not just above its end.
    return kvn_permission_string(static_cast<int>(c));
}
const char *logtype_name(long long c) {
    return kvn_item_logtype_string(static_cast<unsigned int>(c));
}
const char *dservice_name(long long c) {
    return kvn_dservice_type_string(static_cast<unsigned int>(c));
}
const char *nodetype_name(long long c) {
    // The parameter is one byte, as in the two functions below. A table entry above 255 would test
    // its low byte: 256 would arrive as 0 and give "slave".
    return kvn_nodetype_string(static_cast<unsigned char>(c));
}
const char *alert_type_name(long long c) {
    return kvn_alert_type_string(static_cast<unsigned char>(c));
}
const char *escalation_name(long long c) {
    return kvn_escalation_status_string(static_cast<unsigned char>(c));
}

// The cases cover the named codes and the nearest codes outside them, where a wrong bound would
// show. Log types have a gap at 3 between "Warning" and "Error", and interface types jump from 4
// to 255 for "any". Alert types have no "unknown": 1 and 255 both give "script", so a new case has
// to follow that rule.
const name_case_t name_cases[] = {
    {"result", result_name, 0, "SUCCEED"},
    {"result", result_name, -1, "FAIL"},
    {"result", result_name, -2, "NOTSUPPORTED"},
    {"result", result_name, -3, "NETWORK_ERROR"},
    {"result", result_name, -4, "TIMEOUT_ERROR"},
    {"result", result_name, -5, "AGENT_ERROR"},
    {"result", result_name, -6, "GATEWAY_ERROR"},
    {"result", result_name, -7, "unknown"},
    {"result", result_name, 1, "unknown"},
    {"result", result_name, INT_MIN, "unknown"},

    {"value type", value_type_name, 0, "Numeric (float)"},
    {"value type", value_type_name, 1, "Character"},
    {"value type", value_type_name, 2, "Log"},
    {"value type", value_type_name, 3, "Numeric (unsigned)"},
    {"value type", value_type_name, 4, "Text"},
    {"value type", value_type_name, 5, "unknown"},
    {"value type", value_type_name, UINT_MAX, "unknown"},

    {"data type", data_type_name, 0, "Decimal"},
    {"data type", data_type_name, 1, "Octal"},
    {"data type", data_type_name, 2, "Hexadecimal"},
    {"data type", data_type_name, 3, "Boolean"},
    {"data type", data_type_name, 4, "unknown"},

    {"interface type", interface_name, 0, "unknown"},
    {"interface type", interface_name, 1, "Ostrel agent"},
    {"interface type", interface_name, 2, "SNMP"},
    {"interface type", interface_name, 3, "IPMI"},
    {"interface type", interface_name, 4, "JMX"},
    {"interface type", interface_name, 5, "unknown"},
    {"interface type", interface_name, 255, "any"},
    {"interface type", interface_name, 256, "unknown"},

    {"permission", permission_name, 0, "dn"},
    {"permission", permission_name, 1, "rl"},
    {"permission", permission_name, 2, "ro"},
    {"permission", permission_name, 3, "rw"},
    {"permission", permission_name, 4, "unknown"},
    {"permission", permission_name, -1, "unknown"},

    {"log type", logtype_name, 0, "unknown"},
    {"log type", logtype_name, 1, "Information"},
    {"log type", logtype_name, 2, "Warning"},
    {"log type", logtype_name, 3, "unknown"},
    {"log type", logtype_name, 4, "Error"},
    {"log type", logtype_name, 7, "Failure Audit"},
    {"log type", logtype_name, 8, "Success Audit"},
    {"log type", logtype_name, 9, "unknown"},

    {"discovery service", dservice_name, 0, "SSH"},
    {"discovery service", dservice_name, 1, "LDAP"},
    {"discovery service", dservice_name, 2, "SMTP"},
    {"discovery service", dservice_name, 3, "FTP"},
    {"discovery service", dservice_name, 4, "HTTP"},
    {"discovery service", dservice_name, 5, "POP"},
    {"discovery service", dservice_name, 6, "NNTP"},
    {"discovery service", dservice_name, 7, "IMAP"},
    {"discovery service", dservice_name, 8, "TCP"},
    {"discovery service", dservice_name, 9, "Ostrel agent"},
    {"discovery service", dservice_name, 10, "SNMPv1 agent"},
    {"discovery service", dservice_name, 11, "SNMPv2c agent"},
    {"discovery service", dservice_name, 12, "ICMP ping"},
    {"discovery service", dservice_name, 13, "SNMPv3 agent"},
    {"discovery service", dservice_name, 14, "unknown"},

    {"node type", nodetype_name, 0, "slave"},
    {"node type", nodetype_name, 1, "master"},
    {"node type", nodetype_name, 2, "unknown"},

    {"alert type", alert_type_name, 0, "message"},
    {"alert type", alert_type_name, 1, "script"},
    {"alert type", alert_type_name, 255, "script"},

    {"escalation status", escalation_name, 0, "active"},
    {"escalation status", escalation_name, 1, "recovery"},
    {"escalation status", escalation_name, 2, "sleep"},
    {"escalation status", escalation_name, 3, "completed"},
    {"escalation status", escalation_name, 4, "unknown"},
};

TEST(CodeNames, EveryTableGivesItsTextsAndUnknownOutside) {
    // Compares the texts and not the pointers. The label and the code in the message identify the
    // failing entry, since all tables share this one loop.
    for (const name_case_t &c : name_cases)
        EXPECT_STREQ(c.expected, c.name(c.code)) << c.function << " " << c.code;
}

// For status 1 the type decides: 0 gives "sent", while 1 and 7 give "executed". Status 0 reads "in
// progress" for both types tested, and 2 as well as 255 read "failed", so an unexpected status is
// shown as a failure and not as "unknown".
TEST(CodeNames, AlertStatusDependsOnTypeOnlyWhenSent) {
    struct {
        unsigned char type, status;
        const char *expected;
    } cases[] = {
        {0, 0, "in progress"}, {1, 0, "in progress"}, {0, 1, "sent"},   {1, 1, "executed"},
        {7, 1, "executed"},    {0, 2, "failed"},      {1, 2, "failed"}, {0, 255, "failed"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(c.expected, kvn_alert_status_string(c.type, c.status))
            << "type " << int(c.type) << " status " << int(c.status);
}

// The two classifications of item types differ for 17 (served by SNMP, named "generic") and for the types
// that any interface serves.
TEST(CodeNames, ItemTypesMapToTheirInterfaceAndHostType) {
    struct {
        // Wider than the byte that the interface lookup takes, because the host type function
        // receives the whole number.
        unsigned int item_type;
        // 0 stands for a type that no interface serves and 255 for one that any interface serves.
        // Types 3, 10, 13 and 14 give 255 and are still named "generic". The numbers 18 and 200
        // show the result for codes behind the last mapped one: 0 and "generic".
        unsigned char interface_type;
        const char *host_type;
    } cases[] = {
        {0, 1, "Ostrel agent"}, {1, 2, "SNMP"},       {2, 0, "generic"},    {3, 255, "generic"},
        {4, 2, "SNMP"},         {5, 0, "generic"},    {6, 2, "SNMP"},       {7, 0, "generic"},
        {8, 0, "generic"},      {9, 0, "generic"},    {10, 255, "generic"}, {11, 0, "generic"},
        {12, 3, "IPMI"},        {13, 255, "generic"}, {14, 255, "generic"}, {15, 0, "generic"},
        {16, 4, "JMX"},         {17, 2, "generic"},   {18, 0, "generic"},   {200, 0, "generic"},
    };
    for (const auto &c : cases) {
        // Both functions are checked for the same item type, so a type added to one and forgotten
        // in the other shows up here.
        EXPECT_EQ(c.interface_type, get_interface_type_by_item_type(static_cast<unsigned char>(c.item_type)))
            << "item type " << c.item_type;
        EXPECT_STREQ(c.host_type, kvn_host_type_string(c.item_type)) << "item type " << c.item_type;
    }
    // Only the low byte of the item type selects the interface; the host type name sees the whole number.
    EXPECT_EQ(1, get_interface_type_by_item_type(static_cast<unsigned char>(256u)));
    // The low byte of 256 is 0, which the lookup above takes for the agent. The name function
    // doesn't cut the number and gives "generic", not the "Ostrel agent" of type 0.
    EXPECT_STREQ("generic", kvn_host_type_string(256u));
    // 256 + 17 has the low byte 17, so it gives the SNMP interface just as 17 does.
    EXPECT_EQ(2, get_interface_type_by_item_type(static_cast<unsigned char>(256u + 17u)));
}

TEST(CodeNames, InterfacePriorityIsAgentSnmpJmxIpmi) {
    // An ASSERT and not an EXPECT: the loop below reads four positions, and going on with a
    // shorter table would read past its end.
    ASSERT_EQ(4u, ARRSIZE(INTERFACE_TYPE_PRIORITY));
    // The order isn't numeric: JMX (4) comes before IPMI (3), so sorting the table by code would
    // break it.
    const int32_t expected[] = {1, 2, 4, 3};
    for (size_t i = 0; i < ARRSIZE(expected); i++)
        EXPECT_EQ(expected[i], INTERFACE_TYPE_PRIORITY[i]) << "position " << i;
    // Ties the number to its name: position 2 holds 4, which has to read "JMX". A renumbering of
    // the interface types would show here.
    EXPECT_STREQ("JMX", kvn_interface_type_string(static_cast<unsigned int>(INTERFACE_TYPE_PRIORITY[2])));
}

} // namespace
