# The file consumer's feature gates and its own telemetry (see
# internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "component",
    "type": "fileconsumer",
    "namespace": "quarnel::fileconsumer::metadata",
    "scope_name": "quarnel/lumbra/fileconsumer",
    "gates": [
        {"name": "AllowFileDeletion", "id": "filelog.allowFileDeletion", "stage": "beta", "from_version": "v0.70.0",
         "description": "When enabled, allows usage of the `delete_after_read` setting."},
        {"name": "AllowHeaderMetadataParsing", "id": "filelog.allowHeaderMetadataParsing", "stage": "beta",
         "from_version": "v0.73.0", "description": "When enabled, allows usage of the `header` setting."},
        {"name": "MtimeSortType", "id": "filelog.mtimeSortType", "stage": "beta", "from_version": "v0.89.0",
         "description": "When enabled, allows usage of `ordering_criteria.mode` = `mtime`."},
        {"name": "ProtobufCheckpointEncoding", "id": "filelog.protobufCheckpointEncoding", "stage": "beta",
         "from_version": "v0.148.0", "description": "Use protobuf encoding for checkpoint storage instead of JSON."},
        {"name": "RequireExplicitTopN", "id": "filelog.requireExplicitTopN", "stage": "alpha",
         "from_version": "v0.159.0",
         "description": "When enabled, requires `ordering_criteria.top_n` to be set explicitly when "
                        "`ordering_criteria.sort_by` is configured. When disabled, an unset `top_n` falls back to the "
                        "legacy default of 1."},
        {"name": "WindowsCaseInsensitive", "id": "filelog.windows.caseInsensitive", "stage": "beta",
         "from_version": "v0.142.0",
         "description": "On Windows, make matching patterns in include/exclude case insensitive."},
    ],
    "telemetry_groups": [
        {"title": "File input", "meter": "quarnel/lumbra/fileconsumer", "about": "The file inputs of file_log (and of the receivers that read files)."},
    ],
    "telemetry": {
        "fileconsumer_open_files": {"name": "tessark_fileconsumer_open_files", "instrument": "updown_counter",
                                    "value": "int", "unit": "1", "description": "Number of open files [Development]"},
        "fileconsumer_reading_files": {"name": "tessark_fileconsumer_reading_files", "instrument": "updown_counter",
                                       "value": "int", "unit": "1",
                                       "description": "Number of open files that are being read [Development]"},
    },
}
