### The web UI's texts in English.

app-name = Quenlo
loading = Loading…
settings-language = Language
