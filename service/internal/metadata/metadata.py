# The service's feature gates (see internal/metadatagen/metadatagen.py);
# metadata.h adds the service's own instruments and views.
REFERENCE = "https://github.com/quarnel/quarnel-agent/blob/main/docs/components/feature-gates.md"
MEMBER = {
    "kind": "component",
    "type": "service",
    "namespace": "quarnel::service::metadata",
    "gates": [
        {"name": "AllowNoPipelines", "id": "service.AllowNoPipelines", "stage": "alpha", "from_version": "v0.122.0",
         "reference": REFERENCE, "description": "Allow starting the Collector without starting any pipelines."},
        {"name": "PartialReload", "id": "service.partialReload", "stage": "alpha", "from_version": "v0.157.0",
         "reference": REFERENCE,
         "description": "Controls whether configuration changes trigger a partial reload that rebuilds only the "
                        "affected components."},
        {"name": "PartialReloadReceivers", "id": "service.partialReloadReceivers", "stage": "beta",
         "from_version": "v0.157.0", "reference": REFERENCE,
         "description": "Controls whether receiver-only configuration changes restart only the receivers."},
        {"name": "ProfilesSupport", "id": "service.profilesSupport", "stage": "alpha", "from_version": "v0.112.0",
         "reference": REFERENCE, "description": "Controls whether profiles support can be enabled"},
        {"name": "NewPipelineTelemetry", "id": "telemetry.newPipelineTelemetry", "stage": "alpha",
         "from_version": "v0.123.0", "reference": REFERENCE,
         "description": "Injects component-identifying scope attributes in internal Collector metrics"},
    ],
}
