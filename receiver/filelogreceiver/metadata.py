# The file log receiver's component type, its deprecated alias and its
# scope name (see internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "component",
    "type": "file_log",
    "namespace": "quarnel::filelogreceiver::metadata",
    "component_types": {"Type": "file_log", "DeprecatedType": "filelog"},
    "constants": {"kScopeName": "quarnel/receiver/filelogreceiver"},
}
