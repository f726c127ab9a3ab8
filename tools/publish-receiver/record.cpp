/*
 * Gives names to field types and record codes, and reads decoded fields back by name. Field
 * lookups scan `fields` linearly and return the first field with a matching name. The typed
 * getters build on that lookup and fall back to a default when the field is missing or not
 * numeric. `asInt` applies each wire type's signedness.
 */
#include "tools/publish-receiver/record.h"

namespace orv::receiver {

const char* fieldTypeName(FieldType t) {
  switch (t) {
    case FieldType::Byte: return "byte";
    case FieldType::Short: return "short";
    case FieldType::Int: return "int";
    case FieldType::Id: return "id";
    case FieldType::Long: return "long";
    case FieldType::String: return "string";
    case FieldType::Bytes: return "bytes";
  }
  // Returned only for a value outside the enumerators.
  return "?";
}

// For Int, the low 32 bits are reinterpreted as signed, so 0xFFFFFFFB gives -5. For Long and the
// other types, the stored bits are cast directly, so only Long values at or above 2^63 come out
// negative.
int64_t Field::asInt() const {
  switch (type) {
    case FieldType::Int: return static_cast<int32_t>(static_cast<uint32_t>(value));
    case FieldType::Long: return static_cast<int64_t>(value);
    default: return static_cast<int64_t>(value);
  }
}

// Returns a pointer into `fields`, which becomes invalid if that vector is changed. When a name
// repeats, the earliest field wins.
const Field* Record::field(std::string_view name) const {
  for (const Field& f : fields)
    if (f.name == name) return &f;
  return nullptr;
}

// Returns false both when the field is missing and when it is present.
bool Record::isAbsent(std::string_view name) const {
  const Field* f = field(name);
  return f != nullptr && !f->present;
}

int64_t Record::getInt(std::string_view name, int64_t dflt) const {
  const Field* f = field(name);
  // String and Bytes fields return `dflt` rather than their unused `value`.
  if (f == nullptr || f->type == FieldType::String || f->type == FieldType::Bytes) return dflt;
  return f->asInt();
}

// No sign extension is applied, so an Int holding -5 reads as 4294967291.
uint64_t Record::getUnsigned(std::string_view name, uint64_t dflt) const {
  const Field* f = field(name);
  if (f == nullptr || f->type == FieldType::String || f->type == FieldType::Bytes) return dflt;
  return f->value;
}

// Returns the `bytes` member for any field type; a missing field gives an empty string.
std::string Record::getString(std::string_view name) const {
  const Field* f = field(name);
  if (f == nullptr) return std::string();
  return f->bytes;
}

// Codes with no row return an empty string. These include the gaps such as 19-24 and 42-43, the
// init codes 100, 101 and 107, negative codes and codes above 125. `Record::isPacketHeader`
// matches the name returned for code 0.
const char* dataRecordName(int code) {
  switch (code) {
    case 0: return "DC2PS_HEADER_RECORD";
    case 1: return "DC2PS_CLASS_LOAD_RECORD";
    case 2: return "DC2PS_METHOD_ENTRY_RECORD";
    case 3: return "DC2PS_METHOD_EXIT_RECORD";
    case 4: return "DC2PS_SERVLET_REQUEST_START_RECORD";
    case 5: return "DC2PS_SERVLET_REQUEST_END_RECORD";
    case 6: return "DC2PS_EJB_REQUEST_START_RECORD";
    case 7: return "DC2PS_EJB_REQUEST_END_RECORD";
    case 8: return "DC2PS_TRACE_REQUEST_RECORD";
    case 9: return "DC2PS_SQL_START_RECORD";
    case 10: return "DC2PS_SQL_END_RECORD";
    case 11: return "DC2PS_DROPPED_RECORD";
    case 12: return "DC2PS_CLASS_UNLOAD_RECORD";
    case 13: return "DC2PS_GC_START_RECORD";
    case 14: return "DC2PS_GC_END_RECORD";
    case 15: return "DC2PS_GPS_REQUEST_START_RECORD";
    case 16: return "DC2PS_GPS_REQUEST_END_RECORD";
    case 17: return "DC2PS_GPS_REQUEST_CONNECT_RECORD";
    case 18: return "DC2PS_GPS_REQUEST_COMPLETE_RECORD";
    case 25: return "DC2PS_JMS_RECEIVE_START_RECORD";
    case 26: return "DC2PS_JMS_RECEIVE_END_RECORD";
    case 27: return "DC2PS_JMS_BROWSE_START_RECORD";
    case 28: return "DC2PS_JMS_BROWSE_END_RECORD";
    case 29: return "DC2PS_JMS_SEND_START_RECORD";
    case 30: return "DC2PS_JMS_SEND_END_RECORD";
    case 31: return "DC2PS_JMS_PUBLISH_START_RECORD";
    case 32: return "DC2PS_JMS_PUBLISH_END_RECORD";
    case 33: return "DC2PS_JNDI_START_RECORD";
    case 34: return "DC2PS_JNDI_END_RECORD";
    case 35: return "DC2PS_JAVA_MAIL_START_RECORD";
    case 36: return "DC2PS_JAVA_MAIL_END_RECORD";
    case 37: return "DC2PS_JCA_START_RECORD";
    case 38: return "DC2PS_JCA_END_RECORD";
    case 39: return "DC2PS_SAMPLING_RATE_RECORD";
    case 40: return "DC2PS_CTG_REQUEST_RECORD";
    case 41: return "DC2PS_MQI_REQUEST_RECORD";
    case 44: return "DC2PS_PSSTATUS_RECORD";
    case 45: return "DC2PS_EXCEPTION_RECORD";
    case 46: return "DC2PS_PORTAL_GATEWAY_SERVLET_RECORD";
    case 47: return "DC2PS_PORTAL_MODEL_BUILDING_RECORD";
    case 48: return "DC2PS_PORTAL_PAGE_LOADING_RECORD";
    case 50: return "DC2PS_SERVLET_REQUEST_ERROR_RECORD";
    case 51: return "DC2PS_GPS_REQUEST_INVOKE_START_RECORD";
    case 52: return "DC2PS_GPS_REQUEST_INVOKE_END_RECORD";
    case 53: return "DC2PS_GPS_REQUEST_RECEIVE_START_RECORD";
    case 54: return "DC2PS_GPS_REQUEST_RECEIVE_END_RECORD";
    case 55: return "DC2PS_GPS_PUT_START_RECORD";
    case 56: return "DC2PS_GPS_PUT_END_RECORD";
    case 57: return "DC2PS_GPS_GET_START_RECORD";
    case 58: return "DC2PS_GPS_GET_END_RECORD";
    case 61: return "DC2PS_PORTAL_AUTH_RECORD";
    case 62: return "DC2PS_PORTAL_AC_RECORD";
    case 63: return "DC2PS_PORTAL_CREDENTIALVAULT_RECORD";
    case 64: return "DC2PS_PORTAL_CONTENTACCESS_RECORD";
    case 65: return "DC2PS_PORTAL_PAGE_START_RECORD";
    case 66: return "DC2PS_PORTAL_PAGE_END_RECORD";
    case 67: return "DC2PS_PORTAL_PORTLET_START_RECORD";
    case 68: return "DC2PS_PORTAL_PORTLET_END_RECORD";
    case 110: return "DC2PS_MQ_START_RECORD";
    case 111: return "DC2PS_MQ_END_RECORD";
    case 112: return "DC2PS_DOVERBFOR_REQUEST_START_RECORD";
    case 113: return "DC2PS_DOVERBFOR_REQUEST_END_RECORD";
    case 114: return "DC2PS_POLLFOREVENTS_REQUEST_START_RECORD";
    case 115: return "DC2PS_POLLFOREVENTS_REQUEST_END_RECORD";
    case 118: return "DC2PS_LOCK_ACQUIRE_START_RECORD";
    case 119: return "DC2PS_LOCK_ACQUIRE_END_RECORD";
    case 120: return "DC2PS_LOCK_CONTEND_START_RECORD";
    case 121: return "DC2PS_LOCK_CONTEND_END_RECORD";
    case 122: return "DC2PS_LOCK_RELEASE_START_RECORD";
    case 123: return "DC2PS_LOCK_RELEASE_END_RECORD";
    case 124: return "DC2PS_HEAP_ALLOCATION_START_RECORD";
    case 125: return "DC2PS_HEAP_ALLOCATION_END_RECORD";
    default: return "";
  }
}

}  // namespace orv::receiver
