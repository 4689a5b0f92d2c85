
var uploadDone = 0;
function progress(ok, max) {
  $('#uploadInfo').show();
  $('#uploadInfo p').show();
  var bar = $('#uploadProgress');
  bar.show();
  bar.attr('value', ok).attr('max', max);
  $('#uploadOk').text(ok);
  $('#uploadMax').text(max);
  if (ok == max) {
    bar.hide();
    $('#submitMultiplFiles').removeAttr('disabled').removeClass('off');
  }
  if (ok == 0) {
    bar.removeAttr('value').removeAttr('max');
  }
}
function randomId() {
  var words = new Uint16Array(8);
  if (window.crypto && window.crypto.getRandomValues) {
    window.crypto.getRandomValues(words);
  } else {
    for (var i = 0; i < 8; i++) words[i] = Math.floor(Math.random() * 65536);
  }
  var hex = '';
  for (var j = 0; j < 8; j++) hex += ('000' + words[j].toString(16)).slice(-4);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20, 12);
}
function uploadError() {
  $('#error').text("Une erreur est survenue lors de l'upload.");
}
$('#files').change(function() {
  var files = this.files;
  var max = files.length;
  uploadDone = 0;
  $('#submitMultiplFiles').attr('disabled', 'disabled').addClass('off');
  progress(0, max);
  for (var i = 0; i < files.length; i++) {
    var file = files[i];
    if (file.type != 'image/jpeg' && file.type != 'image/tiff') {
      uploadError();
      continue;
    }
    var data = new FormData();
    data.append('fname', file);
    data.append('summary', file.name);
    data.append('id', randomId());
    $.ajax({
      url: vimoPrefix + '/add',
      type: 'POST',
      data: data,
      cache: false,
      contentType: false,
      processData: false,
      success: function() {
        uploadDone = uploadDone + 1;
        progress(uploadDone, max);
      },
      error: uploadError
    });
  }
});
$('#submitMultiplFiles').click(function() {
  $('#resetFiles').click();
  $('#files').click();
});
