# The resource attributes of the `system` detector's section (see
# internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "resource_attributes",
    "type": "system",
    "namespace": "quarnel::resourcedetectionprocessor::system",
    "plain_record": "off",
    "words": {"id": "ID", "os": "OS"},
    "resource_attributes": {
        "host.arch": {"type": "string", "enabled": False, "description": "The architecture of the host."},
        "host.cpu.cache.l2.size": {"type": "int", "enabled": False, "description": "The size of the CPU's level 2 cache, in bytes."},
        "host.cpu.family": {"type": "string", "enabled": False, "description": "The family of the CPU."},
        "host.cpu.model.id": {"type": "string", "enabled": False, "description": "The model ID of the CPU."},
        "host.cpu.model.name": {"type": "string", "enabled": False, "description": "The model name of the CPU."},
        "host.cpu.stepping": {"type": "string", "enabled": False, "description": "The stepping of the CPU."},
        "host.cpu.vendor.id": {"type": "string", "enabled": False, "description": "The vendor ID of the CPU."},
        "host.id": {"enabled": False},
        "host.interface": {"type": "strings", "enabled": False, "description": "The names of the host's network interfaces."},
        "host.ip": {"type": "strings", "enabled": False, "description": "The IP addresses of the host's network interfaces."},
        "host.mac": {"type": "strings", "enabled": False, "description": "The MAC addresses of the host's network interfaces."},
        "host.name": {"enabled": True},
        "os.build.id": {"type": "string", "enabled": False, "description": "The build ID of the operating system."},
        "os.description": {"type": "string", "enabled": False, "description": "The full description of the operating system."},
        "os.name": {"type": "string", "enabled": False, "description": "The name of the operating system."},
        "os.type": {"enabled": True},
        "os.version": {"type": "string", "enabled": False, "description": "The version of the operating system."},
    },
}
