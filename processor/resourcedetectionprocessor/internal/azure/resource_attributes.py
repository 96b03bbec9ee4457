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
        "cloud.account.id": {"enabled": True},
        "cloud.availability_zone": {"enabled": False},
        "cloud.platform": {"enabled": True},
        "cloud.provider": {"enabled": True},
        "cloud.region": {"enabled": True},
        "host.id": {"enabled": True},
        "host.name": {"enabled": True},
    },
}
