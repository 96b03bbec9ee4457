# The resource attributes of the `azure` detector's section (see
# internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "resource_attributes",
    "type": "azure",
    "namespace": "quarnel::resourcedetectionprocessor::azure",
    "plain_record": "off",
    "words": {"id": "ID", "vm": "VM"},
    "resource_attributes": {
        "azure.resourcegroup.name": {"type": "string", "enabled": True, "description": "The name of the resource group of the virtual machine."},
        "azure.vm.name": {"type": "string", "enabled": True, "description": "The name of the virtual machine."},
        "azure.vm.scaleset.name": {"type": "string", "enabled": True, "description": "The name of the virtual machine scale set."},
        "azure.vm.size": {"type": "string", "enabled": True, "description": "The size of the virtual machine."},
        "cloud.account.id": {"type": "string", "enabled": True, "description": "The account ID of the cloud the host runs in."},
        "cloud.availability_zone": {"type": "string", "enabled": False, "description": "The availability zone of the host."},
        "cloud.platform": {"type": "string", "enabled": True, "description": "The cloud platform the host or service runs on."},
        "cloud.provider": {"type": "string", "enabled": True, "description": "The cloud provider."},
        "cloud.region": {"type": "string", "enabled": True, "description": "The cloud region of the host."},
        "host.id": {"type": "string", "enabled": True, "description": "The ID of the host."},
        "host.name": {"type": "string", "enabled": True, "description": "The name of the host."},
    },
}
