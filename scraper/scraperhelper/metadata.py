# The instruments the scraper controller makes for every scraper (see internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "component",
    "type": "scraperhelper",
    "namespace": "quarnel::scraperhelper::metadata",
    "builder": False,
    "telemetry_groups": [
        {"title": "Scrapers", "meter": "quarnel/scraperhelper",
         "about": "Every scraping receiver, per receiver and scraper."},
    ],
    "telemetry": {
        "scraper_errored_log_records": {"name": "tessark_scraper_errored_log_records", "instrument": "counter",
            "value": "int", "unit": "{record}", "attributes": ["receiver", "scraper"],
            "description": "Number of log records that were unable to be scraped. [Alpha]"},
        "scraper_errored_metric_points": {"name": "tessark_scraper_errored_metric_points", "instrument": "counter",
            "value": "int", "unit": "{datapoint}", "attributes": ["receiver", "scraper"],
            "description": "Number of metric points that were unable to be scraped. [Alpha]"},
        "scraper_scraped_log_records": {"name": "tessark_scraper_scraped_log_records", "instrument": "counter",
            "value": "int", "unit": "{record}", "attributes": ["receiver", "scraper"],
            "description": "Number of log records successfully scraped. [Alpha]"},
        "scraper_scraped_metric_points": {"name": "tessark_scraper_scraped_metric_points", "instrument": "counter",
            "value": "int", "unit": "{datapoint}", "attributes": ["receiver", "scraper"],
            "description": "Number of metric points successfully scraped. [Alpha]"},
    },
}
