// The web UI's entry module: for now the window names the application.
const app = document.getElementById('app');
const title = document.createElement('h1');
title.textContent = document.title;
app.append(title);
