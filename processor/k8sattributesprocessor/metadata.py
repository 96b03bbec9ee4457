# The Kubernetes attributes processor's feature gates (see
# internal/metadatagen/metadatagen.py); internal/metadata/metadata.h adds its
# own instruments and the table of metadata names.
REFERENCE = "https://github.com/quarnel/quarnel-agent/tree/main/processor/k8sattributesprocessor"
MEMBER = {
    "kind": "component",
    "type": "k8sattributes",
    "namespace": "quarnel::k8sattributesprocessor::metadata",
    "gates": [
        {"name": "DontEmitV0K8sConventions", "id": "processor.k8sattributes.DontEmitV0K8sConventions",
         "stage": "beta", "from_version": "v0.145.0", "reference": REFERENCE,
         "description": "When enabled, semconv legacy attributes are disabled."},
        {"name": "EmitV1K8sConventions", "id": "processor.k8sattributes.EmitV1K8sConventions", "stage": "beta",
         "from_version": "v0.145.0", "reference": REFERENCE,
         "description": "When enabled, semconv stable attributes are enabled."},
        {"name": "ShareProcessorBetweenPipelines", "id": "processor.k8sattributes.ShareProcessorBetweenPipelines",
         "stage": "alpha", "from_version": "v0.150.0", "reference": REFERENCE,
         "description": "When enabled, processor instances with identical configuration are shared across different "
                        "signal type pipelines, reducing duplicate Kubernetes API watchers."},
        {"name": "DisableOldFormatMetrics", "id": "processor.k8sattributes.telemetry.disableOldFormatMetrics",
         "stage": "beta", "from_version": "v0.146.0", "reference": REFERENCE,
         "description": "When enabled, old formatted internal telemetry metrics are disabled."},
        {"name": "EnableNewFormatMetrics", "id": "processor.k8sattributes.telemetry.enableNewFormatMetrics",
         "stage": "beta", "from_version": "v0.146.0", "reference": REFERENCE,
         "description": "When enabled, new formatted internal telemetry metrics are enabled."},
    ],
}
