# The transform processor's component type and feature gate (see
# internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "component",
    "type": "transform",
    "namespace": "quarnel::transformprocessor::metadata",
    "component_types": {"Type": "transform"},
    "gates": [
        {"name": "FlattenLogs", "id": "transform.flatten.logs", "stage": "alpha", "from_version": "v0.103.0",
         "description": "Flatten log data prior to transformation so every record has a unique copy of the resource "
                        "and scope. Regroups logs based on resource and scope after transformations."},
    ],
}
