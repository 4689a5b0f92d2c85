window.onload = function() {
  var span = document.getElementById('url');
  span.appendChild(document.createTextNode(window.location.href));
};
