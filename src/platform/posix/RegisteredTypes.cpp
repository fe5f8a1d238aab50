/*
 * Takes the registered types from /etc/mime.types and hands each to the sink.
 */
#include "platform/RegisteredTypes.hpp"

namespace portico::platform {

void ForEachRegisteredType(const RegisteredTypeSink& sink) {
    ForEachTypeInMimeTypesFile("/etc/mime.types", sink);
}

} // namespace portico::platform
