### The web UI's texts in English.

app-name = Quenlo
loading = Loading…
settings-language = Language
settings-title = Settings
page-not-found = There is no page here.
