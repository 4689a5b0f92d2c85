
$(document).ready(function() {
  $('#upfile1').click(function(e) {
    e.preventDefault();
    $('#file1').click();
    return false;
  });
});
function formAddValidate(f, memoryUsage) {
  if (memoryUsage > 0.99) {
    alert("Sorry ! Your have reached 99% of used memory. Please delete some entries or consult our offers.");
    return false;
  }
  if (f.elements['id'].value == '') {
    alert("Warning: missing id.");
    return false;
  }
  if (f.elements['fname'].value == '') {
    alert("Warning: missing image.");
    return false;
  }
  return true;
}
function formSearchValidate(f, msg) {
  if (window.console) console.log(f.value);
  if (f.form) {
    f.form.submit();
    f.value = '';
  }
  return true;
}
function formIDValidate(f) {
  if (f.elements['id'].value == '') {
    alert("Please enter an ID");
    return false;
  }
  return true;
}
function formSubIDValidate(f) {
  if (f.elements['subid'].value == '') {
    alert("Please enter a Sub-ID");
    return false;
  }
  return true;
}
function formDeleteIDValidate(f) {
  if ($(f).val() == '') {
    alert("Please enter an ID");
    return false;
  }
  return true;
}
