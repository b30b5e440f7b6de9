### The web UI's texts in English.

app-name = Quenlo
loading = Loading…
settings-language = Language
settings-title = Settings
page-not-found = There is no page here.
settings-nav =
    .aria-label = Settings pages
settings-page-general = General
settings-page-compression = Compression
settings-page-jobs-history = Jobs history
settings-page-main-window = Main window
settings-page-popover = Popover
settings-page-extensions = Extensions
settings-page-automation = Automation
settings-page-software-update = Software update
settings-page-about = About
settings-page-missing = This page is not there yet.
setting-not-built = Not available in this version yet.
