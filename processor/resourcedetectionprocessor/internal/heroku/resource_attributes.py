# The resource attributes of the `heroku` detector's section (see
# internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "resource_attributes",
    "type": "heroku",
    "namespace": "quarnel::resourcedetectionprocessor::heroku",
    "plain_record": "off",
    "words": {"id": "ID"},
    "resource_attributes": {
        "cloud.provider": {"enabled": True},
        "heroku.app.id": {"type": "string", "enabled": True, "description": "The ID of the Heroku application."},
        "heroku.dyno.id": {"type": "string", "enabled": True, "description": "The ID of the dyno."},
        "heroku.release.commit": {"type": "string", "enabled": True, "description": "The commit of the release."},
        "heroku.release.creation_timestamp": {"type": "string", "enabled": True, "description": "The creation time of the release."},
        "service.instance.id": {"enabled": True},
        "service.name": {"enabled": True},
        "service.version": {"enabled": True},
    },
}
