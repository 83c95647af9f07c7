// The SMPP 3.4 vocabulary: command ids, command status values, optional
// parameter tags and the names for them. One home for the client, the
// simulator and the tests. Plain values, no I/O.
#pragma once

#include <cstdint>

namespace smpp {

// Command ids (section 5.1.2.1). A response is its request with the top bit
// set; generic_nack is the response to nothing in particular.
inline constexpr uint32_t RESPONSE_BIT = 0x80000000;

// The value is RESPONSE_BIT alone, the response form of request id 0, so IsResponse is true for it
// and HasResponse false.
inline constexpr uint32_t GENERIC_NACK = 0x80000000;
inline constexpr uint32_t BIND_RECEIVER = 0x00000001;
inline constexpr uint32_t BIND_RECEIVER_RESP = 0x80000001;
inline constexpr uint32_t BIND_TRANSMITTER = 0x00000002;
inline constexpr uint32_t BIND_TRANSMITTER_RESP = 0x80000002;
inline constexpr uint32_t QUERY_SM = 0x00000003;
inline constexpr uint32_t QUERY_SM_RESP = 0x80000003;
inline constexpr uint32_t SUBMIT_SM = 0x00000004;
inline constexpr uint32_t SUBMIT_SM_RESP = 0x80000004;
inline constexpr uint32_t DELIVER_SM = 0x00000005;
inline constexpr uint32_t DELIVER_SM_RESP = 0x80000005;
inline constexpr uint32_t UNBIND = 0x00000006;
inline constexpr uint32_t UNBIND_RESP = 0x80000006;
inline constexpr uint32_t REPLACE_SM = 0x00000007;
inline constexpr uint32_t REPLACE_SM_RESP = 0x80000007;
inline constexpr uint32_t CANCEL_SM = 0x00000008;
inline constexpr uint32_t CANCEL_SM_RESP = 0x80000008;
inline constexpr uint32_t BIND_TRANSCEIVER = 0x00000009;
inline constexpr uint32_t BIND_TRANSCEIVER_RESP = 0x80000009;
// outbind and alert_notification are the two requests here with no _RESP constant; HasResponse
// returns false for both by comparing against these exact values.
inline constexpr uint32_t OUTBIND = 0x0000000B;
inline constexpr uint32_t ENQUIRE_LINK = 0x00000015;
inline constexpr uint32_t ENQUIRE_LINK_RESP = 0x80000015;
inline constexpr uint32_t SUBMIT_MULTI = 0x00000021;
inline constexpr uint32_t SUBMIT_MULTI_RESP = 0x80000021;
inline constexpr uint32_t ALERT_NOTIFICATION = 0x00000102;
inline constexpr uint32_t DATA_SM = 0x00000103;
inline constexpr uint32_t DATA_SM_RESP = 0x80000103;

// Only the top bit is tested, so any id with it set counts as a response, listed or not:
// 0x80000004 is a response, 0x00000004 is not.
constexpr bool IsResponse(uint32_t command_id) {
  return (command_id & RESPONSE_BIT) != 0;
}
// ORing in the bit leaves a response unchanged, so ResponseOf(SUBMIT_SM_RESP) is SUBMIT_SM_RESP.
// ResponseOf(SUBMIT_SM) gives 0x80000004, which is SUBMIT_SM_RESP.
constexpr uint32_t ResponseOf(uint32_t command_id) {
  return command_id | RESPONSE_BIT;
}
// outbind and alert_notification are requests without a response
// (sections 4.1.7 and 4.12).
constexpr bool HasResponse(uint32_t command_id) {
  // The response test comes first, so GENERIC_NACK and every *_RESP give false. Any request id not
  // listed here gives true.
  return !IsResponse(command_id) && command_id != OUTBIND &&
         command_id != ALERT_NOTIFICATION;
}

// Command status values (section 5.1.3).
inline constexpr uint32_t ESME_ROK = 0x00000000;
// The status values are not contiguous. For example, 0x09, 0x10 and 0x12 have no constant here.
inline constexpr uint32_t ESME_RINVMSGLEN = 0x00000001;
inline constexpr uint32_t ESME_RINVCMDLEN = 0x00000002;
inline constexpr uint32_t ESME_RINVCMDID = 0x00000003;
inline constexpr uint32_t ESME_RINVBNDSTS = 0x00000004;
inline constexpr uint32_t ESME_RALYBND = 0x00000005;
inline constexpr uint32_t ESME_RINVPRTFLG = 0x00000006;
inline constexpr uint32_t ESME_RINVREGDLVFLG = 0x00000007;
inline constexpr uint32_t ESME_RSYSERR = 0x00000008;
inline constexpr uint32_t ESME_RINVSRCADR = 0x0000000A;
inline constexpr uint32_t ESME_RINVDSTADR = 0x0000000B;
inline constexpr uint32_t ESME_RINVMSGID = 0x0000000C;
inline constexpr uint32_t ESME_RBINDFAIL = 0x0000000D;
inline constexpr uint32_t ESME_RINVPASWD = 0x0000000E;
inline constexpr uint32_t ESME_RINVSYSID = 0x0000000F;
inline constexpr uint32_t ESME_RCANCELFAIL = 0x00000011;
inline constexpr uint32_t ESME_RREPLACEFAIL = 0x00000013;
inline constexpr uint32_t ESME_RMSGQFUL = 0x00000014;
inline constexpr uint32_t ESME_RINVSERTYP = 0x00000015;
inline constexpr uint32_t ESME_RINVNUMDESTS = 0x00000033;
inline constexpr uint32_t ESME_RINVDLNAME = 0x00000034;
inline constexpr uint32_t ESME_RINVDESTFLAG = 0x00000040;
inline constexpr uint32_t ESME_RINVSUBREP = 0x00000042;
inline constexpr uint32_t ESME_RINVESMCLASS = 0x00000043;
inline constexpr uint32_t ESME_RCNTSUBDL = 0x00000044;
inline constexpr uint32_t ESME_RSUBMITFAIL = 0x00000045;
inline constexpr uint32_t ESME_RINVSRCTON = 0x00000048;
inline constexpr uint32_t ESME_RINVSRCNPI = 0x00000049;
inline constexpr uint32_t ESME_RINVDSTTON = 0x00000050;
inline constexpr uint32_t ESME_RINVDSTNPI = 0x00000051;
inline constexpr uint32_t ESME_RINVSYSTYP = 0x00000053;
inline constexpr uint32_t ESME_RINVREPFLAG = 0x00000054;
inline constexpr uint32_t ESME_RINVNUMMSGS = 0x00000055;
inline constexpr uint32_t ESME_RTHROTTLED = 0x00000058;
inline constexpr uint32_t ESME_RINVSCHED = 0x00000061;
inline constexpr uint32_t ESME_RINVEXPIRY = 0x00000062;
inline constexpr uint32_t ESME_RINVDFTMSGID = 0x00000063;
inline constexpr uint32_t ESME_RX_T_APPN = 0x00000064;
inline constexpr uint32_t ESME_RX_P_APPN = 0x00000065;
inline constexpr uint32_t ESME_RX_R_APPN = 0x00000066;
inline constexpr uint32_t ESME_RQUERYFAIL = 0x00000067;
inline constexpr uint32_t ESME_RINVOPTPARSTREAM = 0x000000C0;
inline constexpr uint32_t ESME_ROPTPARNOTALLWD = 0x000000C1;
inline constexpr uint32_t ESME_RINVPARLEN = 0x000000C2;
inline constexpr uint32_t ESME_RMISSINGOPTPARAM = 0x000000C3;
inline constexpr uint32_t ESME_RINVOPTPARAMVAL = 0x000000C4;
inline constexpr uint32_t ESME_RDELIVERYFAILURE = 0x000000FE;
inline constexpr uint32_t ESME_RUNKNOWNERR = 0x000000FF;

// Optional parameter tags (section 5.3.2).
inline constexpr uint16_t TAG_DEST_ADDR_SUBUNIT = 0x0005;
inline constexpr uint16_t TAG_SOURCE_ADDR_SUBUNIT = 0x000D;
inline constexpr uint16_t TAG_RECEIPTED_MESSAGE_ID = 0x001E;
// EncodeSubmitSmPart writes this tag with a 2-octet value, the whole 16-bit reference. The total
// and seqnum tags below carry one octet each, since parts never exceed 255.
inline constexpr uint16_t TAG_SAR_MSG_REF_NUM = 0x020C;
inline constexpr uint16_t TAG_SAR_TOTAL_SEGMENTS = 0x020E;
inline constexpr uint16_t TAG_SAR_SEGMENT_SEQNUM = 0x020F;
inline constexpr uint16_t TAG_SC_INTERFACE_VERSION = 0x0210;
// The length field of a TLV is 16 bits, which is why message_payload user data is capped at 0xFFFF
// octets (MAX_PAYLOAD in text.cpp).
inline constexpr uint16_t TAG_MESSAGE_PAYLOAD = 0x0424;
inline constexpr uint16_t TAG_MESSAGE_STATE = 0x0427;

// Lower-case SMPP name of a command id ("submit_sm"), or "unknown".
const char* CommandName(uint32_t command_id);
// The SMPP name of a command status ("ESME_RTHROTTLED"), or "unknown".
const char* StatusName(uint32_t command_status);

}  // namespace smpp
